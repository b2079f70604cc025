// A Supertonic-3 model folder of realistic size with random weights, for the synthesiser's
// benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>

namespace sonalith::benchsupport {

// Writes "supertonic-3" inside `base` with the real names, feature names and shapes:
//   TextEncoder        a code-point embedding (12,544 x 256) and two 256-wide convolution blocks
//   DurationPredictor  the duration is style_dp[0, 0, 0] (so a benchmark style sets the length)
//   VectorEstimator    "VectorEstimatorVariants/VectorEstimator_int4.mlmodelc" (any length) and
//                      the 128 and 256 buckets (the 512 bucket is a placeholder): a 144 -> 512 input convolution, eight blocks of
//                      a 5-tap convolution, cross-attention to the text and a 512 -> 2048 -> 512
//                      feed-forward, and a 512 -> 144 output (about 33 million weights)
//   Vocoder            a 7-tap 144 -> 512 convolution, four 512-wide residual convolutions at the
//                      frame rate and transposed convolutions up by 8, 8, 8 and 6 (3,072 samples
//                      a frame) down to one channel (about 12 million weights)
// The estimator weights are fp32 (the runtime expands palettes and affine weights to the same
// products at load). Also "tts.json", "unicode_indexer.json". Returns the weight count.
int64_t writeRealSizeSupertonic3Set(const std::filesystem::path& base, std::mt19937& random);

}  // namespace sonalith::benchsupport
