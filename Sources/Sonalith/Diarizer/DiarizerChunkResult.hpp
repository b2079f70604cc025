#pragma once

#include <cstdint>
#include <vector>

#include "Sonalith/Diarizer/DiarizerSegment.hpp"

namespace sonalith {

// What a diarizer hands to its timeline for one model step: frame-major probabilities of the
// frames that will not change any more, and of the frames after them that the next chunk may
// still revise. `startFrame` is carried for the caller; the timeline places a chunk at its own
// cursor.
struct DiarizerChunkResult {
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount = 0;
    std::int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

    // Lookups with `frame` counted from the chunk's first finalized (or first tentative) frame;
    // 0 outside the chunk or for a slot not below `numSpeakers`.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

// What adding a chunk to the timeline produced, in detection order.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

}  // namespace sonalith
