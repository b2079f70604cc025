#pragma once

// The turns an end-to-end diarizer's timeline holds, for the tools' RTTM output: every finalized
// segment, under the name of its speaker slot.

#include "Sonalith/Diarizer/DiarizerTimeline.hpp"
#include "common/RttmText.hpp"

#include <vector>

namespace sonalith::tools {

inline std::vector<SpeakerTurn> timelineTurns(const DiarizerTimeline& timeline) {
    std::vector<SpeakerTurn> turns;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) {
            turns.push_back({segment.speakerLabel(), segment.startTime(), segment.endTime()});
        }
    }
    return turns;
}

}  // namespace sonalith::tools
