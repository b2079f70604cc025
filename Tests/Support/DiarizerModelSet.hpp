#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonalith::testsupport {

// Writes the streaming diarizer's two bundles in the real format (names, element types and
// shapes of "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc"), with outputs known in
// advance. Audio carries two codes: every even sample a level code, every odd sample a voice code.
//
//   segmentation  "audio" [1, 1, 160000] -> "segments" [1, 589, 7]. Frame f reads the level at
//                 sample 270 × f; class c scores −(level − c / 10)², so level c / 10 makes class c
//                 win (0 silence, 1 to 3 one local speaker, 4 to 6 two).
//   embedding     "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]. Frame f of row
//                 r reads the voice at sample 270 × f + 135; voice v (1 to 99, written v / 100,
//                 which 16-bit audio keeps) stands for the unit vector e_v whose component v − 1
//                 is 1, voice 0 for none; row r of "embedding" is the sum of mask[r][f] × e_voice(f)
//                 over the frames, so a voice heard through n mask frames gives n × e_v.
inline constexpr const char* kDiarizerSegmentationBundle = "pyannote_segmentation.mlmodelc";
inline constexpr const char* kDiarizerEmbeddingBundle = "wespeaker_v2.mlmodelc";
inline constexpr std::int64_t kDiarizerWindowSamples = 160000;
inline constexpr std::int64_t kDiarizerFrames = 589;
inline constexpr std::int64_t kDiarizerFrameSamples = 270;

// Options for variants used by failure tests.
struct DiarizerBundleOptions {
    std::int64_t frames = kDiarizerFrames;    // the declared frame count of "segments" and "mask"
    const char* segmentsOutput = "segments";  // the segmentation output's name
    const char* embeddingOutput = "embedding";
};

// Writes both bundles into `folder` (created if needed).
void writeDiarizerBundles(const std::filesystem::path& folder, const DiarizerBundleOptions& options = {});
std::filesystem::path writeDiarizerSegmentationBundle(const std::filesystem::path& folder,
                                                      const DiarizerBundleOptions& options = {});
std::filesystem::path writeDiarizerEmbeddingBundle(const std::filesystem::path& folder,
                                                   const DiarizerBundleOptions& options = {});

// An embedding bundle that echoes what it received: row r of "embedding" is mask row r's first
// 100 values, then waveform row r from sample `waveformProbeStart` on (156 values).
inline constexpr std::int64_t kDiarizerProbeMaskValues = 100;
std::filesystem::path writeDiarizerEmbeddingProbe(const std::filesystem::path& folder, std::int64_t waveformProbeStart,
                                                  std::int64_t frames = kDiarizerFrames);

// One stretch of the tiny pair's audio: `powersetClass` (0 to 6) and `voice` (1 to 99; 0 for none)
// from sample `begin` up to `end`.
struct DiarizerTurn {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    int powersetClass = 0;
    int voice = 0;
};

// `samples` of audio, silent (level 0, voice 0) outside the turns; later turns overwrite earlier ones.
std::vector<float> diarizerAudio(std::int64_t samples, const std::vector<DiarizerTurn>& turns);

// The sample that frame `frame` of the chunk starting at `chunkStart` reads its level from.
constexpr std::int64_t diarizerFrameSample(std::int64_t chunkStart, std::int64_t frame) {
    return chunkStart + frame * kDiarizerFrameSamples;
}

}  // namespace sonalith::testsupport
