// Parakeet Unified model sets of the real sizes with random weights: encoders of 24 conformer
// blocks, 1024 wide (relative-position attention, 8 heads, feed-forward 4096), with int8 weights
// behind an 8x subsampling stem, a two-layer LSTM decoder of width 640 and a single-step joint
// over 1,025 ids. Transcripts mean nothing; the joint mostly picks the blank.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sonalith::benchsupport {

// The encoder for `melFrames` mel frames (769 for 70_13_13, 1501 offline) written to `bundle`;
// returns the FLOPs of its conformer blocks for one prediction.
double writeRealSizeUnifiedEncoder(const std::filesystem::path& bundle, int64_t melFrames);

// "parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc"
// and "vocab.json" into `folder`.
void writeRealSizeUnifiedDecoding(const std::filesystem::path& folder);

}  // namespace sonalith::benchsupport
