// English Nemotron cache-aware streaming sets of the real sizes with random weights, written by
// RealSizeCacheAwareModels: "encoder/encoder_int8.mlmodelc" of 24 conformer blocks of width
// 1,024 (8 heads, feed-forward 4096, kernel 9) with int8 weights, each block attending over the
// 70 cached rows of "cache_channel" [1, 24, 70, 1024] and convolving over the 8 cached columns of
// "cache_time" [1, 24, 1024, 8]; "mel" [1, 128, 9 + C] -> "encoded" [1, 1024, C / 8];
// "decoder.mlmodelc" (two-layer LSTM of width 640), "joint.mlmodelc" and the fused
// "decoder_joint.mlmodelc" over 1,025 ids (the blank 1024); "tokenizer.json" and
// "metadata.json". The joints emit one token per tone onset of `toneBenchClip`.
#pragma once

#include "RealSizeCacheAwareModels.hpp"

#include <cstdint>
#include <filesystem>

namespace sonalith::benchsupport {

// The set for chunks of `chunkMelFrames` mel frames (224 for 2240 ms, 112 for 1120 ms).
CacheAwareSetShape nemotronSetShape(int64_t chunkMelFrames);

// Writes the set into `folder`; returns the FLOPs of the encoder's blocks for one chunk.
double writeRealSizeNemotronSet(const std::filesystem::path& folder, int64_t chunkMelFrames);

}  // namespace sonalith::benchsupport
