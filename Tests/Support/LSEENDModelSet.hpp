#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// A tiny LS-EEND bundle in the real format (F32 tensors, real feature names, the "config"
// metadata) whose outputs are known in advance:
//   "probs" [1, chunkSize, maxSpeakers]: output frame j reads mel frame contextSize + j ×
//     subsampling; slot s gets sigmoid(2 × (loudest normalised level of bands [s × nMels / 4,
//     (s + 1) × nMels / 4) - 2) - enc_scale[0, 0] / 1000), so a tone well above the running mean
//     in those bands drives slot s and the recurrent state shifts every probability a little;
//   every "*_new" state = the state + 1 (so after n predictions a fresh state holds n).
struct LSEENDBundleOptions {
    std::int64_t chunkSize = 10;
    std::int64_t convDelay = 2;
    std::int64_t contextSize = 7;
    std::int64_t subsampling = 10;
    std::int64_t nMels = 32;
    float frameDurationSeconds = 0.1f;
    // Declares "dec_scale_new" one layer too long, so every prediction is refused at its last backing.
    bool misshapenLastState = false;
    // A prediction whose "enc_scale" (the number of predictions before it) reaches this fails (0: never).
    int failWhenScaleReaches = 0;
    // Replaces the "config" metadata text (empty: the consistent one; "-" leaves it out).
    std::string config;
};

inline constexpr std::int64_t kLSEENDSpeakers = 4;
inline constexpr std::int64_t kLSEENDUnits = 8;
inline constexpr std::int64_t kLSEENDHeads = 2;
inline constexpr std::int64_t kLSEENDMaxNspks = 3;

std::string lseendConfigText(const LSEENDBundleOptions& options = {});
std::filesystem::path writeLSEENDBundle(const std::filesystem::path& bundlePath, const LSEENDBundleOptions& options = {});

// `seconds` of 16 kHz audio, silent but for a 0.3-amplitude tone centred in slot `slot`'s bands of
// the 32-band default bundle from `begin` to `end` seconds, with soft edges.
std::vector<float> lseendVoice(double seconds, int slot, double begin, double end);

}  // namespace sonalith::testsupport
