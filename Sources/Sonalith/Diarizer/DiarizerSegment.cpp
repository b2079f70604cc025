/*
 * Segments store time as frame indices and turn them back into seconds with their own frame
 * duration, so times given to `fromTimes` come back rounded to whole frames. Merging widens a
 * segment's range and keeps its id. Equality and order look only at frames and slot, so two
 * segments with different ids can compare equal.
 */
#include "Sonalith/Diarizer/DiarizerSegment.hpp"

#include "Sonalith/Diarizer/DiarizerTimelineConfig.hpp"

#include <algorithm>

namespace sonalith {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      activity(activity),
      id_(UUID::random()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, DiarizerTimelineConfig::framesForSeconds(startTime, frameDurationSeconds),
                           DiarizerTimelineConfig::framesForSeconds(endTime, frameDurationSeconds), finalized,
                           frameDurationSeconds, activity);
}

float DiarizerSegment::startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
float DiarizerSegment::endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
float DiarizerSegment::duration() const { return frameDurationSeconds_ * static_cast<float>(endFrame - startFrame); }

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
    // The inclusive test counts touching ranges: [0,5) and [5,9) overlap because 5 >= 5.
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const auto a = static_cast<float>(length());
    const auto b = static_cast<float>(other.length());
    // Length-weighted mean: lengths 2 and 6 with activities 0.5 and 0.9 give (1.0 + 5.4) ÷ 8 =
    // 0.8. Two empty segments give 0 instead of dividing by zero.
    activity = (a + b > 0) ? (activity * a + other.activity * b) / (a + b) : 0.0f;
    // The result is the span of both ranges even across a gap, so absorbing a segment that does
    // not overlap also covers the frames in between.
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
void DiarizerSegment::extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

bool DiarizerSegment::operator==(const DiarizerSegment& other) const {
    return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
}

// The three keys are the same ones equality uses, so ordering and == agree.
std::strong_ordering DiarizerSegment::operator<=>(const DiarizerSegment& other) const {
    if (auto order = startFrame <=> other.startFrame; order != 0) return order;
    if (auto order = endFrame <=> other.endFrame; order != 0) return order;
    return speakerIndex <=> other.speakerIndex;
}

}  // namespace sonalith
