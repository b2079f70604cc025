// A Kokoro stage set of realistic size with random weights, for the chain's benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>

namespace sonalith::benchsupport {

// Writes the seven stage bundles, "vocab.json" and the "af_heart.bin" voice pack into
// `variantFolder` with the real feature names, element types and shapes, over networks of the
// published model's sizes (about 75 million weights, fp32):
//   albert      token embedding, a 768-wide transformer layer shared by 12 passes
//   postAlbert  768->512 projection, three style-conditioned bidirectional LSTMs (d [1, T, 640]),
//               a duration LSTM and head (about three frames a token), a convolutional text
//               encoder with its LSTM (t_en [1, 512, T])
//   alignment   the token-to-frame alignment as a 0/1 matrix and two products
//   prosody     a bidirectional LSTM over the frames, F0 and N branches of style-conditioned
//               convolutions upsampled to 2 values a frame
//   noise       harmonic source at 24 kHz (600 samples a frame), a learned short-time transform
//               and the two source convolutions
//   vocoder     1024-wide encode and decode blocks, two transposed-convolution upsamplers
//               (x10, x6) each followed by three multi-dilation residual blocks
//   tail        the output convolution and an inverse short-time transform (hop 5)
// Returns the number of weights written.
int64_t writeRealSizeKokoroSet(const std::filesystem::path& variantFolder, std::mt19937& random);

}  // namespace sonalith::benchsupport
