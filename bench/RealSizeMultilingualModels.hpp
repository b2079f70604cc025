// Multilingual streaming variant folders of the real sizes with random weights, written by
// RealSizeCacheAwareModels: the encoder's real inputs and cache shapes ("mel" [1, 128, 121],
// caches [1, 24, 56, 1024] and [1, 24, 1024, 8]), "encoded" [1, 1024, 14] and "encoder_proj"
// [1, 14, 640]; a two-layer LSTM prediction network of width 640 over 13,088 tokens (fp16
// weights, as shipped); the joint and the fused and batched decode models. The joints' random
// scores carry a large bonus for one token per tone onset (band + 100) and for the blank
// elsewhere, so every layout emits the same tokens and the share of blank frames follows the
// clip (`toneBenchClip`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonalith::benchsupport {

struct RealSizeMultilingualOptions {
    int encoderBlocks = 0;  // conformer blocks of width 1,024 (fp16 weights); 0: one cheap projection
    int64_t batchedK = 8;
};

// Writes every model bundle ("encoder", "decoder", "joint", "decoder_joint",
// "decoder_joint_argmax", "decoder_joint_noencproj", "joint_noencproj_batched"), "metadata.json"
// and "tokenizer.json" into `pool`.
void writeRealSizeMultilingualPool(const std::filesystem::path& pool, const RealSizeMultilingualOptions& options);

// A variant folder holding links to the pool's metadata, tokenizer, encoder and the named
// decode models.
std::filesystem::path linkMultilingualVariant(const std::filesystem::path& pool, const std::filesystem::path& folder,
                                              const std::vector<const char*>& decodeModels);

}  // namespace sonalith::benchsupport
