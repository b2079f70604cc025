// Cohere models of the real decoder size with random weights: an 8-layer, 1,024-wide decoder
// with 8 heads of 128, self-attention over the caller's [1, 8, 108, 128] caches, cross-attention
// over a [1, 438, 1024] encoder output, a 4,096-wide feed-forward step and logits over 16,384
// ids; beside it a light encoder of the real input and output shapes (the 48-layer encoder is
// not what the decoding benchmark measures).
#pragma once

#include <filesystem>

namespace sonalith::benchsupport {

// Writes "cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc" and a
// "vocab.json" of 16,384 pieces into `folder`.
void writeRealSizeCohereSet(const std::filesystem::path& folder);

}  // namespace sonalith::benchsupport
