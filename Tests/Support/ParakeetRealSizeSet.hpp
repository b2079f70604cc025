#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// A Parakeet TDT v3 model set of the real dimensions with random weights, for benchmarks and
// for trying the recogniser at full cost; its transcripts mean nothing. Same file names,
// feature names, element types and shapes as the tiny v3 set:
//   Preprocessor  "audio_signal" [1, 240000], "audio_length" -> "mel" [1, 128, 1501], "mel_length":
//                 windowed DFT as a strided 1-D conv (512 taps, hop 160), power, 128 mel
//                 filters, log, per-bin normalisation; fp32 throughout.
//   Encoder       "mel", "mel_length" -> "encoder" [1, 1024, 188], "encoder_length": an 8x
//                 subsampling stem (stride-2 3x3 conv to 256 channels, then two depthwise
//                 stride-2 3x3 and pointwise convs), a linear to 1024, 24 conformer blocks with
//                 relative-position self-attention (8 heads, feed-forward 4096, depthwise
//                 kernel 9); fp16 weights and values.
//   Decoder       embedding of 8,193 tokens and a 2-layer LSTM of width 640, fp16 weights.
//   Joint         encoder and decoder projections to 640, relu, logits over 8,193 tokens and 5
//                 durations, top 64 candidates; fp16 weights. A frame whose first encoder
//                 channel is positive is blank; duration bin 1 always wins. The encoder makes
//                 that channel negative on every `tokenEvery`-th frame, so the decoding loop
//                 does a real transcript's work (every third frame: a fast speaker's rate).
struct RealSizeSetOptions {
    int encoderBlocks = 24;
    int tokenEvery = 3;
    uint32_t seed = 1;
    // Called on the writing thread with the share of the work done (0 to 1) after each encoder
    // block and each bundle written, ending with 1.
    std::function<void(double)> onProgress;
};

// Writes the set into `versionFolder` (created if needed) and returns the names written, in the
// order: preprocessor, encoder, decoder, joint, vocabulary.
std::vector<std::string> writeRealSizeParakeetSet(const std::filesystem::path& versionFolder,
                                                  const RealSizeSetOptions& options = {});

// A conformer encoder of the real Parakeet sizes for `melFrames` mel frames: "mel" [1, 128, F],
// "mel_length" -> "encoder" [1, 1024, T] (T = F halved three times, as the stem's stride-2
// stages do), "encoder_length". The 8x subsampling stem, a linear to 1024 and `blocks` conformer
// blocks (relative-position attention, 8 heads, feed-forward 4096, kernel 9), values and weights
// in `dtype`, or with `int8Weights` int8 weights dequantised at load (then `dtype` must be
// "fp32"). A positive `tokenEvery` pushes channel 0 below zero on every `tokenEvery`-th frame and
// above it on the others. Returns the FLOPs of the blocks for one prediction.
struct RealSizeEncoderOptions {
    int64_t melFrames = 1501;
    int blocks = 24;
    std::string dtype = "fp16";
    bool int8Weights = false;
    int tokenEvery = 0;
    std::function<void(int)> onBlockBuilt;  // with the count of blocks built so far
};
double writeRealSizeEncoder(const std::filesystem::path& bundle, const RealSizeEncoderOptions& options, std::mt19937& random);
int64_t realSizeEncoderFrames(int64_t melFrames);

// The decoder and joint alone, in the given weight and value type ("fp32" or "fp16"), for
// benchmarks of the decoding loop; the joint without `withTopK` has no top-K outputs.
std::filesystem::path writeRealSizeDecoder(const std::filesystem::path& bundle, const std::string& dtype,
                                           std::mt19937& random);
std::filesystem::path writeRealSizeJoint(const std::filesystem::path& bundle, const std::string& dtype,
                                         std::mt19937& random, bool withTopK);

inline constexpr int64_t kRealSizeEncoderWidth = 1024;
inline constexpr int64_t kRealSizeDecoderWidth = 640;
inline constexpr int64_t kRealSizeTokens = 8193;  // blank included
inline constexpr int64_t kRealSizeDurations = 5;
inline constexpr int64_t kRealSizeTopK = 64;

}  // namespace sonalith::testsupport
