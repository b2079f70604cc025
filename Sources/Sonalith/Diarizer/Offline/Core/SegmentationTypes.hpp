#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sonalith {

// One decoded segmentation window: per model frame, the log-probabilities of the powerset
// classes and the activity (1 or 0) of the window's three local speaker slots. Local slots are
// per window; clustering links them across windows. Frame j starts at
// chunkOffsetSeconds + j x frameDuration.
struct SegmentationChunk {
    int64_t chunkIndex = 0;             // position among the decoded windows, from 0
    double chunkOffsetSeconds = 0.0;    // window start
    double frameDuration = 0.0;         // seconds per model frame
    std::vector<std::vector<float>> logProbs;        // frames × classes
    std::vector<std::vector<float>> speakerWeights;  // frames × 3
};

// Every decoded window of a recording, in window order.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;        // chunk × frame × class
    std::vector<std::vector<std::vector<float>>> speakerWeights;  // chunk × frame × speaker
    int64_t numChunks = 0;
    int64_t numFrames = 0;     // frames per window
    int64_t numSpeakers = 3;
    std::vector<double> chunkOffsets;  // each window's start in seconds
    double frameDuration = 0.0;
};

// A chunk handler's answer: keep receiving windows, or receive no more (processing itself still
// runs to the end).
enum class SegmentationChunkContinuation { proceed, stop };

using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

}  // namespace sonalith
