#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/DiarizerChunkResult.hpp"
#include "Sonalith/Diarizer/DiarizerSpeaker.hpp"
#include "Sonalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Sonalith/Diarizer/SegmentScratch.hpp"

namespace sonalith {

// The result store of the end-to-end diarizers. A diarizer feeds it chunk by chunk with
// frame-major speaker probabilities split into finalized frames, which never change again, and
// tentative frames, which the next chunk replaces. The timeline keeps the probabilities (the
// finalized ones up to `maxStoredFrames`), turns them into segments with hysteresis thresholds,
// pads, minimum lengths and gap bridging, stores the segments on one `DiarizerSpeaker` per slot
// and reports what each chunk produced.
//
// Frames are absolute since the last reset: trimming stored probabilities never renumbers them.
// Lookups outside what is stored answer NaN; slot arguments outside 0..numSpeakers-1 answer none.
//
// Thread-safe: one lock guards the timeline; speakers are locked one at a time inside it, never
// the other way round. A diarizer that needs several steps to be atomic serialises them with its
// own lock. Throws `DiarizerTimelineError` for a configuration without slots or frame duration,
// for probability arrays that are not whole frames, and for a snapshot with fewer scratches than
// slots; a failed call leaves the timeline as it was.
class DiarizerTimeline {
public:
    using SpeakerPtr = std::shared_ptr<DiarizerSpeaker>;
    using SpeakerMap = std::map<std::int64_t, SpeakerPtr>;

    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };
    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };
    // Names which speakers survive a reset, for callers that offer the choice.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Filled from whole arrays as `rebuild` does, without speakers.
    DiarizerTimeline(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // The snapshot's probabilities, cursor and scratches under `config`; its speakers come back as
    // new objects only when `config.storeSegments` is set.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    SpeakerMap speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    float probability(std::int64_t speaker, std::int64_t frame) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // Places the chunk at the cursor (its `startFrame` is not read), detects segments over its
    // finalized frames, advances the cursor, then detects over its tentative frames with the
    // unfinished run reported; speakers' tentative lists hold exactly this chunk's tentative segments.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate addPredictions(std::span<const float> finalizedPredictions,
                                          std::span<const float> tentativePredictions);
    // Ends the tentative part: its values and segments become finalized; detection state stays.
    void finalize();
    void reset(bool keepingSpeakers);
    // Keeps exactly the speakers the predicate accepts; it runs under the timeline's lock and must
    // not call back into the timeline.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);
    DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    // Names the speaker at `index` (or the lowest free slot), creating it when the slot is empty.
    SpeakerPtr upsertSpeaker(std::optional<std::string> name, std::optional<std::int64_t> index);
    // Puts the given speaker at `index` (or the lowest free slot); with `transferCurrentSegment`
    // the occupant's unfinished segment moves to it and detection continues on it.
    SpeakerPtr upsertSpeaker(const SpeakerPtr& speaker, std::optional<std::int64_t> index,
                             bool transferCurrentSegment);
    SpeakerPtr removeSpeaker(std::int64_t index, bool clearCurrentSegment);

private:

    DiarizerTimelineUpdate addChunkLocked(const DiarizerChunkResult& chunk);
    void finalizeLocked();
    void resetLocked(const std::function<bool(const DiarizerSpeaker&)>& keep);
    // Checks, then takes the snapshot's probabilities, cursor and scratches; speakers are the caller's.
    void restoreLocked(const Snapshot& snapshot);
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
    void verifyScratches(const std::vector<SegmentScratch>& scratches) const;
    void trimPredictions();
    std::optional<std::int64_t> chooseSlotLocked(std::optional<std::int64_t> index) const;
    void rebuildLocked(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                       bool isComplete, DiarizerTimelineUpdate& update);
    // Segment detection over one batch of frames placed at the cursor (DiarizerTimelineDetection.cpp).
    void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonalith
