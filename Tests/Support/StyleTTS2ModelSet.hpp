#pragma once

#include <filesystem>
#include <set>
#include <cstdint>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Tiny StyleTTS2 model bundles in the real layout, with the real file and feature names and
// shapes (F32, token and frame axes open), whose audio is known in advance:
//   text_encoder       t_en [1, 1, n] = the token ids
//   bert               bert_dur [1, T, 1] and d_en [1, 1, T] = the (padded) ids
//   ref_encoder        ref_s [1, 256] = the mean of the mel, in every place
//   sampler            s_pred = features + (sum of the padded ids) / 65536 (the noise is read
//                      and weighs nothing), so a padding other than zeros shows
//   duration_predictor d [1, n, 1] = d_en; logits [1, n, 4] whose sigmoids sum to id mod 4
//   f0n_har_source     f0_curve = en, n_curve = 2 en, source_har = en
//   decoder_pre        x_pre [1, 512, 2F]: asr + f0 − n / 2 + ref[0] twice per frame
//   decoder_upsample   audio: channel 0 of x_pre, each value 150 times (300 samples a frame)
// So token id i lasts max(i mod 4, 1) frames, and frame f sounds as the id of the token that
// holds frame f − 1 (frame 0: its own) plus the blended reference value.
struct StyleTTS2SetOptions {
    std::set<std::string> omitBundles;          // bundle names left out
    bool durationPredictorExtraOutput = false;  // the duration predictor returns "s" as well
    int samplesPerValue = 150;                  // decoder_upsample's repeat of each x_pre value
};

// The samples the tiny stages give for `ids` with a reference mel whose mean is `melMean`.
std::vector<float> styletts2ExpectedAudio(const std::vector<int32_t>& ids, float melMean, float alpha,
                                          int samplesPerValue = 150);

// The eight default bundles and the six bucket bundles in `folder`.
void writeStyleTTS2Models(const std::filesystem::path& folder, const StyleTTS2SetOptions& options = {});

// "Quenwave/StyleTTS-2-coreml" as the registry serves it: every bundle under
// "iteration_3/compiled".
void writeStyleTTS2Repository(const std::filesystem::path& root, const StyleTTS2SetOptions& options = {});

// "Quenwave/kokoro-82m-coreml" as far as StyleTTS2 reads it: the echoing English G2P pair,
// "g2p_vocab.json" and "us_lexicon_cache.json" at its root.
void writeStyleTTS2KokoroAssets(const std::filesystem::path& root);

}  // namespace sonalith::testsupport
