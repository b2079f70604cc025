#pragma once

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Support/ParakeetModelSet.hpp"

#include <map>
#include <memory>
#include <string>
#include <span>
#include <vector>

namespace sonalith::slidingwindowtest {

// The tiny v3 set (written and loaded once per options), straight from its bundles; `pieces`
// replaces the vocabulary's pieces of those token ids.
AsrModels tinyV3Models(float tokenProbability = 0.875f, const std::map<int, std::string>& pieces = {});

// Writes the tiny v3 set into `modelsDirectory` under its repository folder, as a download would.
void installTinyV3Set(const std::filesystem::path& modelsDirectory);

// A clip of `totalFrames` 80 ms frames: each run {first frame, last frame, code} holds the code,
// everything else is silent.
struct CodeRun {
    int firstFrame;
    int lastFrame;
    int code;
};
std::vector<float> runClip(const std::vector<CodeRun>& runs, int totalFrames);

// Windows of 10.24 s between 2 s contexts start on whole 80 ms frames (frame 0, 103, 231 of a
// 30 s clip), so every encoder frame of every window reads one frame of the clip.
inline const SlidingWindowAsrConfig kAligned{.chunkSeconds = 10.24, .hypothesisChunkSeconds = 1.0};

// Thirty seconds (375 frames). Window 1 decodes frames [0, 178), window 2 [103, 306) and the
// flush window [231, 375); a window after the first starts decoding behind its 2 s of left
// context, so frames 128..177 and 256..305 (the right contexts) are decoded twice and their
// tokens dropped at the seam.
inline const std::vector<CodeRun> kThirtySeconds{
    {10, 13, 103},   {20, 23, 104},   {30, 33, 105}, {40, 43, 106},  // the quick brown fox
    {135, 138, 100}, {139, 142, 101}, {150, 153, 102},               // hello world (seam 1)
    {190, 193, 120}, {200, 203, 121},                                // w120 w121
    {260, 263, 122}, {270, 273, 123},                                // w122 w123 (seam 2)
    {320, 323, 124}, {340, 343, 125},                                // w124 w125
};
inline constexpr int kThirtySecondFrames = 375;
inline const std::string kThirtySecondText = "the quick brown fox hello world w120 w121 w122 w123 w124 w125";

// Hands the clip to the manager in buffers of `bufferSamples`.
void streamClip(SlidingWindowAsrManager& manager, const std::vector<float>& clip, size_t bufferSamples = 1600);

// Every update waiting in the stream, without blocking once it has none.
std::vector<SlidingWindowTranscriptionUpdate> drain(const SlidingWindowAsrManager::UpdateStream& stream);

}  // namespace sonalith::slidingwindowtest
