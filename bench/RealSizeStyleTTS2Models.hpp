// A StyleTTS2 model folder of realistic size with random weights, for the synthesiser's benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>

namespace sonalith::benchsupport {

// Writes the eight default stages and the 256-token bucket of bert and the sampler into
// `folder` with the real names, feature names and shapes (fp32, about 45 million weights):
//   text_encoder       a 178 x 512 embedding and three 5-tap residual convolutions (t_en 512 wide)
//   bert               a 768-wide block (self-attention, 3072 feed-forward) run 12 times with
//                      shared weights (bert_dur 768 wide, d_en 512 wide)
//   ref_encoder        80 -> 512 convolution, four residual convolutions, time mean, 256 values
//   sampler            five steps of a 1024-wide network on the noise, the reference style and
//                      the bert summary
//   duration_predictor two 640-wide residual convolutions (d 640 wide) and 50 duration bins
//                      whose sigmoids sum to about 3 frames a token
//   f0n_har_source     512-wide convolutions, up by 2 for the F0 and noise curves, and a sine
//                      source at 600 samples a frame
//   decoder_pre        the text features up by 2 with the curves, 1024-wide convolutions, 512 out
//   decoder_upsample   transposed convolutions up by 10, 6 and 5 (600 samples a frame) with
//                      residual convolutions, one channel, the source added
// Returns the number of weights written.
int64_t writeRealSizeStyleTTS2Set(const std::filesystem::path& folder, std::mt19937& random);

}  // namespace sonalith::benchsupport
