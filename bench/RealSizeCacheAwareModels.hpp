// Cache-aware streaming model bundles of the real sizes with random weights, shared by the
// English and the multilingual Nemotron benchmarks. The encoder takes "mel" [1, 128, M] (9
// carried frames, then 8 per encoder frame), "mel_length", the caches and "cache_len", and gives
// "encoded" [1, 1024, T] with the caches' "…_out"; its features come from conformer blocks of
// width 1,024 over a group-mean projection of the mel (no convolution stem). The prediction
// network is a two-layer LSTM of width 640 (fp16 weights, as shipped); the joints score every
// token. Encoded channels 0 and 1 carry a tone code of the clip, and the joints' random scores
// carry a large bonus for one token per tone onset (band + 100) and for the blank elsewhere, so
// every decode layout emits the same tokens and the share of blank frames follows the clip.
#pragma once

#include "Support/ConformerWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace sonalith::benchsupport {

struct CacheAwareSetShape {
    int64_t totalMelFrames = 121;
    int64_t encodedFrames = 14;
    std::vector<int64_t> channelCacheShape{1, 24, 56, 1024};
    std::vector<int64_t> timeCacheShape{1, 24, 1024, 8};
    int64_t tokens = 13088;          // the blank last
    bool multilingual = true;        // a "prompt_id" input and an "encoder_proj" [1, T, 640] output
    int encoderBlocks = 0;           // 0: one projection instead of conformer blocks
    bool int8Weights = false;        // int8 weights into fp32 blocks; else fp16 weights and values
    // The blocks attend over the channel cache's rows and convolve over the time cache's columns,
    // and return both advanced (needs one cache row per block); else the caches pass through.
    bool blocksUseCaches = false;
};

// Writes the encoder to `bundle`; returns the FLOPs of its conformer blocks for one prediction.
double writeCacheAwareEncoder(const std::filesystem::path& bundle, const CacheAwareSetShape& shape, std::mt19937& random);

// The shape of the encoder's conformer blocks.
testsupport::ConformerShape cacheAwareBlockShape(const CacheAwareSetShape& shape);

// Writes one decode model to "<folder>/<stem>.mlmodelc": "decoder", "joint", "decoder_joint",
// "decoder_joint_argmax", "decoder_joint_noencproj" or "joint_noencproj_batched" (`batchedK`
// rows; the last two read "encoder_proj").
void writeCacheAwareDecodeModel(const std::filesystem::path& folder, const std::string& stem, const CacheAwareSetShape& shape,
                                int64_t batchedK, std::mt19937& random);

// A variant folder (emptied first) holding links to the named files and folders of `pool`.
std::filesystem::path linkVariant(const std::filesystem::path& pool, const std::filesystem::path& folder,
                                  const std::vector<std::string>& names);

// A clip whose 80 ms frames are silent except `speechShare` of them, each a tone of another band.
std::vector<float> toneBenchClip(double seconds, double speechShare);

}  // namespace sonalith::benchsupport
