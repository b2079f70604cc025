#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/DiarizerSegment.hpp"
#include "Sonalith/Shared/UUID.hpp"

namespace sonalith {

// One speaker slot of the diarizer timeline: a stable identity, an optional display name, the
// slot it occupies, and its finalized and tentative segments in detection order.
//
// Shared by reference (`std::shared_ptr`) between the timeline and its callers. Every operation
// takes the speaker's own lock, the name and slot accessors included, so any thread may use it.
// The timeline takes a speaker's lock only while holding its own; a caller holding nothing of the
// speaker may call into the timeline, but a `popLastIf` predicate runs under the lock and must
// not use the same speaker.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(UUID id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A new random identity with the snapshot's name, slot and segments.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const UUID& id() const { return id_; }
    std::optional<std::string> name() const;
    std::int64_t index() const;
    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name when present, else "Speaker " and the slot.
    std::string description() const;
    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    // The segments keep their `speakerIndex`.
    void reassign(std::int64_t slot);
    // Moves the tentative segments to the end of the finalized list; they keep `isFinalized`.
    void finalize();
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(const DiarizerSegment& segment);
    void appendFinalized(const DiarizerSegment& segment);
    // To the finalized list when the segment says it is finalized, else to the tentative list.
    void append(const DiarizerSegment& segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes the candidate `lastSegment` would give only when the predicate accepts it; an error
    // of the predicate is passed on with nothing removed.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    std::optional<DiarizerSegment> lastSegmentLocked() const;

    mutable std::mutex lock_;
    const UUID id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace sonalith
