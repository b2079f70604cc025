#pragma once

#include <filesystem>
#include <random>
#include <vector>

namespace sonalith::benchsupport {

// The streaming diarizer's two bundles at real size with random weights, under the real names,
// feature names and shapes, for measuring speed on the sizes users run:
//   "pyannote_segmentation.mlmodelc": waveform normalisation, three strided convolutions with
//     pooling (160,000 samples to 589 frames), four bidirectional LSTM layers of 128 units, two
//     linear layers and a 7-class log-softmax; about 1.5 M parameters.
//   "wespeaker_v2.mlmodelc": an in-graph 80-band log-mel front end (25 ms windows, 10 ms hop) on
//     each of the 3 waveform rows, a 34-layer residual network (32 to 256 channels), statistics
//     pooling weighted by the mask resampled to the feature frames, and a 256-value projection.
// Writes both into `folder` (created if needed). With `levelGuided` the segmentation's scores are
// scaled down and the tiny offline set's level scores added, so its classes follow the levels of
// `twoTalkers` audio and the embeddings see a real conversation's work.
void writeRealSizeDiarizerBundles(const std::filesystem::path& folder, std::mt19937& random, bool levelGuided = false);

// The offline diarizer's set at real size with random weights, under the real names and features:
//   "Segmentation.mlmodelc": the segmentation network above over a flexible batch of 1 to 32
//     windows, its scores scaled down and the tiny offline set's level scores added, so the
//     classes follow the recording's levels (the tiny set's two-tone speakers);
//   "FBank.mlmodelc": the 80-band log-mel front end, "audio" [1, 1, 160000] -> "fbank_features"
//     [1, 998, 80];
//   "Embedding.mlmodelc": the 34-layer residual network and weighted statistics pooling over
//     "fbank_features" and "weights" [1, 589] -> "embedding" [1, 256] (about 6.6 M weights);
//   "PldaRho.mlmodelc": 256-to-128 projection, length normalisation and a 128-by-128 transform;
//   "plda-parameters.json": the tiny set's psi.
void writeRealSizeOfflineDiarizerSet(const std::filesystem::path& folder, std::mt19937& random);

// `seconds` of two talkers (the tiny offline set's two tones at their two levels) taking turns of
// 2 to 9 s, now and then after a pause of a second.
std::vector<float> twoTalkers(double seconds, std::mt19937& random);

}  // namespace sonalith::benchsupport
