#pragma once

#include <cstdint>
#include <limits>

namespace sonalith {

// Segment-detection state of one timeline slot, as it stands after the last finalized frame.
// Frame fields hold the smallest integer until set. A slot is never speaking while it holds a
// pending (closed, not yet emitted) segment.
struct SegmentScratch {
    static constexpr std::int64_t unsetFrame = std::numeric_limits<std::int64_t>::min();

    bool speaking = false;
    bool hasSegment = false;
    std::int64_t startFrame = unsetFrame;          // padded start of the current segment
    std::int64_t endFrame = unsetFrame;            // padded end of the current segment
    float activitySum = 0;                         // activity of the runs merged into the segment
    std::int64_t activeFrameCount = 0;
    std::int64_t unmergedStartFrame = unsetFrame;  // padded start of the current run
    float unmergedActivitySum = 0;
    std::int64_t unmergedActiveFrameCount = 0;

    bool operator==(const SegmentScratch&) const = default;
};

}  // namespace sonalith
