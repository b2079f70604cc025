#pragma once

// The output of the diarizer tools: every finalized segment of a timeline, in time order, as
//   segment <start seconds> <end seconds> <speaker label>
// or, when there is none, the one line "no speech found".

#include "Sonalith/Diarizer/DiarizerTimeline.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sonalith::tools {

inline constexpr const char* kNoSpeechLine = "no speech found";

inline void printSegments(const DiarizerTimeline& timeline) {
    std::vector<DiarizerSegment> segments;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) segments.push_back(segment);
    }
    std::sort(segments.begin(), segments.end());
    for (const auto& segment : segments) {
        std::printf("segment %.2f %.2f %s\n", static_cast<double>(segment.startTime()),
                    static_cast<double>(segment.endTime()), segment.speakerLabel().c_str());
    }
    if (segments.empty()) std::printf("%s\n", kNoSpeechLine);
}

}  // namespace sonalith::tools
