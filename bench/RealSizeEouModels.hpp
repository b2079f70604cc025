// End-of-utterance streaming model sets of the real sizes with random weights: a 17-block,
// 512-wide cache-aware conformer encoder with the real cache shapes, a one-layer LSTM decoder of
// width 640 and a joint over 1,027 ids.
#pragma once

#include <filesystem>

namespace sonalith::benchsupport {

enum class EouBenchLatency { ms160, ms320, ms1280 };

// Writes "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and
// "vocab.json" into `folder`. The joint favours the blank, never picks the end-of-utterance id
// (so every valid frame is decoded) and now and then picks a token.
void writeRealSizeEouSet(const std::filesystem::path& folder, EouBenchLatency latency);

}  // namespace sonalith::benchsupport
