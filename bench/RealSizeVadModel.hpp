// A voice activity bundle of realistic size with random weights, for the detector's benchmark.
#pragma once

#include "Platform/ModelRuntime/Model.hpp"

#include <filesystem>
#include <memory>
#include <random>

namespace sonalith::benchsupport {

// The detector's feature names and shapes ("audio_input" [1, 4160], "hidden_state" and
// "cell_state" [1, 128] in; "vad_output" [1, 1], "new_hidden_state" and "new_cell_state"
// [1, 128] out) over a network of the usual small-detector size (about 310,000 weights): a
// learned short-time transform (258 filters of 256 taps, hop 128) and its magnitude, four
// convolutions of 3 taps (129 -> 128 -> 64 -> 64 -> 128 channels, the middle two with stride
// 2), an LSTM of 128 over the 8 frames left, and a sigmoid head averaged over the frames.
// Written to `bundle` and loaded.
std::shared_ptr<ml::Model> realSizeVadModel(const std::filesystem::path& bundle, std::mt19937& random);

}  // namespace sonalith::benchsupport
