// A polyphone model of realistic size with random weights, for the Mandarin benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>

namespace sonalith::benchsupport {

// Writes "g2pw.mlmodelc" with the real feature names, types and fixed shapes (i32 "input_ids",
// "attention_mask", "token_type_ids" [1, 512], "target_position" [1]; fp16 "logits"
// [1, labels]) over a BERT-base encoder in fp16: word, position and type embeddings
// (`vocabulary` words), 12 layers of width 768 with 12 heads and a 3072-wide feed-forward
// block, then the target token's state through a classifier. Returns the number of weights.
int64_t writeRealSizeG2pwModel(const std::filesystem::path& bundle, int64_t vocabulary, int64_t labels,
                               std::mt19937& random);

}  // namespace sonalith::benchsupport
