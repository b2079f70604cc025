#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "Sonalith/Shared/UUID.hpp"

namespace sonalith {

// One speaker segment on the diarizer timeline: the half-open frame range [startFrame, endFrame)
// on one speaker slot, whether it came from finalized probabilities, and the mean activity of
// its counted frames. A plain value; every constructor draws a fresh random `id`.
//
// Equality compares frames and slot only; order is by start, then end, then slot.
class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);

    // Frames are round(time / frameDurationSeconds), half away from zero; a frame duration that
    // gives no finite frame throws `DiarizerTimelineError` (`invalidConfiguration`).
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    const UUID& id() const { return id_; }
    float frameDurationSeconds() const { return frameDurationSeconds_; }

    float startTime() const;
    float endTime() const;
    float duration() const;
    std::int64_t length() const { return endFrame - startFrame; }
    // "Speaker " and the slot number as stored: slot 0 is "Speaker 0".
    std::string speakerLabel() const;

    // True when the ranges overlap or only touch.
    bool overlaps(const DiarizerSegment& other) const;
    // Takes the other segment's frames in, averaging the activities by length; id, slot and
    // `isFinalized` stay.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame);
    void extendStart(std::int64_t frame);

    bool operator==(const DiarizerSegment& other) const;
    std::strong_ordering operator<=>(const DiarizerSegment& other) const;

    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float activity;

private:
    UUID id_;
    float frameDurationSeconds_;
};

}  // namespace sonalith
