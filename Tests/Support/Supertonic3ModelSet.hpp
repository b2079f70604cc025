#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonalith::testsupport {

class ModelBundleBuilder;

// A tiny Supertonic-3 repository in the real layout, names and shapes, whose audio is known in
// advance. F32 throughout; the estimators' channel weights are stored the variant's way (fp16,
// affine int8, 6- and 4-bit palettes), channel c's weight 2^(c % 8 - 2) in every variant.
//   DurationPredictor  duration [1] = (text scalars) / 64 + style_dp[0, 0, 0]
//   TextEncoder        text_emb [1, 256, 128]: every row = id / 65536 (masked) + style_ttl[0, 1, 2]
//   VectorEstimator    target = latent_mask × Σ_j text_emb[0, 0, j] × text_mask[j], per channel
//                      times its weight; denoised = noisy × r + target × (1 − r), r = step / total
//                      (so step 0 drops the noise and later steps keep the target)
//   Vocoder            each channel divided by its weight; wav = the mean of the smallest and the
//                      largest channel of each latent frame, repeated 3,072 times (so every
//                      channel, and the order of the weights, reaches the audio)
// A chunk therefore sounds as one constant, `supertonic3ExpectedValue`, for
// `supertonic3ExpectedSampleCount` samples. Voice k (F1 = 1 ... M5 = 10) has
// style_ttl[0][j][d] = (k + 256 j + d) / 65536 and style_dp[0][j][d] = (k + 16 j + d) / 1024.
struct Supertonic3SetOptions {
    std::set<std::string> omitFiles;        // repository paths left out (bundles or files)
    std::optional<std::string> ttsJson;     // replaces "tts.json"
    std::optional<std::string> indexerJson; // replaces "unicode_indexer.json"
};

inline constexpr int kSupertonic3IndexerSize = 0x3100;  // code points with an id (id = code point)
inline constexpr int kSupertonic3LatentRange = 4096;    // frames the dynamic bundles accept

// Every file of "Quenwave/supertonic-3-coreml": the four stages, all estimator variants, the
// two JSON files and the ten voice styles.
void writeSupertonic3Repository(const std::filesystem::path& root, const Supertonic3SetOptions& options = {});

// Declares the vector estimator's seven inputs with their real names and shapes: latent length
// `bucket`, or open (1 to kSupertonic3LatentRange frames) without one.
void addSupertonic3EstimatorInputs(ModelBundleBuilder& builder, std::optional<int64_t> bucket);

// The style file of voice `k` (1 to 10, in the order F1 ... M5).
std::string supertonic3VoiceStyleJson(int k);

// For a processed text as the encoder sees it ("<en>Hi.</en>", at most 128 scalars):
// the predicted duration before the speed, the chunk's sample value and its sample count.
float supertonic3ExpectedRawDuration(const std::string& processed, int voice);
float supertonic3ExpectedValue(const std::string& processed, int voice);
float supertonic3ScaledDuration(float rawDuration, float speed);
int64_t supertonic3ExpectedSampleCount(float scaledDuration);

}  // namespace sonalith::testsupport
