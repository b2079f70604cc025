#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonalith::testsupport {

// Writes the offline diarizer's four bundles and its PLDA parameters in the real format (names,
// element types, flexible batch of 1 to 32), with outputs known in advance. A recording of two
// speakers is two tones at two levels, 16 kHz; a frame is sample round(f × 160000 / 589) up to
// the next frame's start.
//
//   Segmentation  "audio" [n, 1, 160000] -> "segments" [n, 589, 7]. Class c scores
//                 −(mean of x over the frame − centre c)², centres 0, 0.2, −0.2, 0.6, 0.8, 1.0, 1.2,
//                 so the frame's mean level picks the class: silence class 0, speaker 0 (level
//                 0.2) class 1, speaker 1 (level −0.2) class 2; a frame on a speaker's edge reads
//                 as that speaker or as silence.
//   FBank         "audio" [n, 1, 160000] -> "fbank_features" [n, 589, 2]: per frame, how close its
//                 zero-crossing count is to each speaker's tone (1 at the tone, 0 five crossings
//                 or more away).
//   Embedding     "fbank_features" [n, 589, 2], "weights" [n, 589] -> "embedding" [n, 256]: the
//                 weighted sum of both tone columns, tone 0 spread evenly over values 0 to 127
//                 and tone 1 over 128 to 255, so a speaker heard through k weighted frames gives
//                 k × its unit direction.
//   PldaRho       "embeddings" [n, 256] -> "rho" [n, 128]: value pairs summed (0-127 onto 0-63,
//                 128-255 onto 64-127), then scaled to length √128.
//   plda-parameters.json  psi: 128 values of 1, Base64 of little-endian Float32 wrapped with
//                 line breaks as real parameter files are.
inline constexpr std::int64_t kOfflineSampleRate = 16000;
inline constexpr std::int64_t kOfflineWindowSamples = 160000;
inline constexpr std::int64_t kOfflineFrames = 589;
inline constexpr double kOfflineFrameSeconds = 10.0 / 589.0;

struct OfflineDiarizerSetOptions {
    bool segmentation = true;  // false leaves "Segmentation.mlmodelc" out
    bool fbank = true;
    bool embedding = true;
    bool pldaRho = true;
    bool psi = true;
};

// Writes the set into `repositoryFolder` (created if needed), as the registry and the models
// directory hold it.
void writeOfflineDiarizerSet(const std::filesystem::path& repositoryFolder, const OfflineDiarizerSetOptions& options = {});

class ModelBundleBuilder;

// The segmentation's class scores as program statements: from `audio` [?, 1, 160000] the
// variable `scores` [?, 589, 7] (statement names start with "level", "frame_lengths", "centers",
// "distance" and "squared"). Real-size benchmark networks add them to their own scores, so their
// output follows the recording's levels too.
void addOfflineLevelScores(ModelBundleBuilder& builder, const std::string& audio, const std::string& scores);

std::filesystem::path writeOfflineSegmentationBundle(const std::filesystem::path& folder);
std::filesystem::path writeOfflineFBankBundle(const std::filesystem::path& folder);
std::filesystem::path writeOfflineEmbeddingBundle(const std::filesystem::path& folder);
std::filesystem::path writeOfflinePldaRhoBundle(const std::filesystem::path& folder);
void writeOfflinePsiFile(const std::filesystem::path& folder);

// One speaker's stretch of the recording, in seconds; speaker 0 or 1.
struct OfflineSpeakerTurn {
    double beginSeconds = 0.0;
    double endSeconds = 0.0;
    int speaker = 0;
};

// `seconds` of 16 kHz audio, silent outside the turns: speaker 0 a 250 Hz tone of amplitude 0.3
// around the level 0.2, speaker 1 a 1000 Hz tone of amplitude 0.3 around −0.2.
std::vector<float> offlineTwoSpeakerAudio(double seconds, const std::vector<OfflineSpeakerTurn>& turns);

// The recording the end-to-end tests and the tools use: 30 s, speaker 0 from 0.5 to 7 s and 15
// to 21 s, speaker 1 from 7 to 13.5 s and 21 to 28 s.
std::vector<OfflineSpeakerTurn> offlineDemoTurns();
inline constexpr double kOfflineDemoSeconds = 30.0;

}  // namespace sonalith::testsupport
