#pragma once

#include <filesystem>
#include <random>

namespace sonalith::benchsupport {

// The streaming diarizer's two bundles at real size with random weights, under the real names,
// feature names and shapes, for measuring speed on the sizes users run:
//   "pyannote_segmentation.mlmodelc": waveform normalisation, three strided convolutions with
//     pooling (160,000 samples to 589 frames), four bidirectional LSTM layers of 128 units, two
//     linear layers and a 7-class log-softmax; about 1.5 M parameters.
//   "wespeaker_v2.mlmodelc": an in-graph 80-band log-mel front end (25 ms windows, 10 ms hop) on
//     each of the 3 waveform rows, a 34-layer residual network (32 to 256 channels), statistics
//     pooling weighted by the mask resampled to the feature frames, and a 256-value projection.
// Writes both into `folder` (created if needed).
void writeRealSizeDiarizerBundles(const std::filesystem::path& folder, std::mt19937& random);

}  // namespace sonalith::benchsupport
