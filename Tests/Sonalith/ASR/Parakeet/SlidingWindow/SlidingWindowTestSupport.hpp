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

// Hands the clip to the manager in buffers of `bufferSamples`.
void streamClip(SlidingWindowAsrManager& manager, const std::vector<float>& clip, size_t bufferSamples = 1600);

// Every update waiting in the stream, without blocking once it has none.
std::vector<SlidingWindowTranscriptionUpdate> drain(const SlidingWindowAsrManager::UpdateStream& stream);

}  // namespace sonalith::slidingwindowtest
