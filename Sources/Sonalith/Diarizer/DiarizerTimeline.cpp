/*
 * Stores a diarizer's frame-major speaker probabilities around a cursor, and keeps the speaker map
 * and the per-slot detection scratches in step with them. Public methods take `lock_` and hand the
 * work to the `...Locked` helpers, which assume the lock is held and do not take it again. A chunk
 * flows through `addChunkLocked`: counts are checked, finalized values are appended and trimmed,
 * and tentative values are replaced. Then `updateSegments` runs over the finalized frames, the
 * cursor advances, and `updateSegments` runs again over the tentative frames. Rebuild, rollback
 * and snapshot restore all check their input before they overwrite anything.
 */
#include "Sonalith/Diarizer/DiarizerTimeline.hpp"

#include "Sonalith/Diarizer/DiarizerTimelineError.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"

#include <limits>
#include <utility>

namespace sonalith {

namespace {

// This is what `probability` and `tentativeProbability` return for a slot or frame outside what is
// stored. NaN compares unequal to every value, itself included, so a caller has to test for it
// with std::isnan.
constexpr float kNotStored = std::numeric_limits<float>::quiet_NaN();

// Plain predicates for `reset(bool)` and `rebuild`. They are passed as function pointers, which
// convert to the std::function that `resetLocked` takes.
bool keepAll(const DiarizerSpeaker&) { return true; }
bool keepNone(const DiarizerSpeaker&) { return false; }

}  // namespace

// The moved-in copy is validated before anything else, so a bad configuration throws before any
// state exists. Every slot then gets a fresh scratch, the per-slot detection state that
// `updateSegments` continues from.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(std::move(config)) {
    config_.validate();
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
}

// This calls the public `rebuild` once the delegated constructor has finished, so taking the lock
// there is fine. There are no speakers yet, so passing false for `keepingSpeakers` changes
// nothing.
DiarizerTimeline::DiarizerTimeline(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    rebuild(finalizedPredictions, tentativePredictions, false, isComplete);
}

// The whole array is treated as finalized, with no tentative frames.
DiarizerTimeline::DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    restoreLocked(snapshot);
    // Speakers are rebuilt as new objects from their saved state only when segments are stored;
    // otherwise the map stays empty.
    if (!config_.storeSegments) return;
    for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    // The integer division is exact, because every stored array is checked to hold whole frames.
    return static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    // The loop stops at the first speaker with any segment; an empty map answers false.
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

// Each duration takes the lock only inside its frame count. `duration` reads both counts under one
// lock, so under concurrent updates it can differ from the sum of the other two.
float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t n = config_.numSpeakers;
    const auto storedFrames = static_cast<std::int64_t>(finalizedPredictions_.size()) / n;
    // The stored finalized frames are the last `storedFrames` before the cursor, since trimming
    // drops the oldest. Example: with 4 slots, cursor 100 and 80 stored values (20 frames), the
    // first stored frame is 80. Frame 85 then reads index 5*4+speaker, and frame 79 gives NaN.
    const std::int64_t relative = frame - (finalizedCursorFrame_ - storedFrames);
    if (speaker < 0 || speaker >= n || relative < 0 || relative >= storedFrames) return kNotStored;
    return finalizedPredictions_[static_cast<std::size_t>(relative * n + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t n = config_.numSpeakers;
    const auto tentativeFrames = static_cast<std::int64_t>(tentativePredictions_.size()) / n;
    // Tentative frames start right at the cursor: frame cursor+k of slot s is at index k*n+s.
    const std::int64_t relative = frame - finalizedCursorFrame_;
    if (speaker < 0 || speaker >= n || relative < 0 || relative >= tentativeFrames) return kNotStored;
    return tentativePredictions_[static_cast<std::size_t>(relative * n + speaker)];
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard guard(lock_);
    return addChunkLocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::span<const float> finalizedPredictions,
                                                        std::span<const float> tentativePredictions) {
    std::lock_guard guard(lock_);
    const std::int64_t n = config_.numSpeakers;
    // The chunk starts at the cursor, and its frame counts come from integer division. A
    // misaligned span is still rejected, because `addChunkLocked` checks the sizes of the copied
    // values before changing anything.
    DiarizerChunkResult chunk{
        .finalizedPredictions = {finalizedPredictions.begin(), finalizedPredictions.end()},
        .finalizedFrameCount = static_cast<std::int64_t>(finalizedPredictions.size()) / n,
        .startFrame = finalizedCursorFrame_,
        .tentativePredictions = {tentativePredictions.begin(), tentativePredictions.end()},
        .tentativeFrameCount = static_cast<std::int64_t>(tentativePredictions.size()) / n,
    };
    return addChunkLocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkLocked(const DiarizerChunkResult& chunk) {
    // Checked first, so a misaligned chunk throws before any state changes.
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // An empty optional compares unequal to 0, so it stores every finalized value. A stored 0
    // stores none.
    if (config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // The new tentative part replaces the old one whole. Speakers drop their tentative segments so
    // the detection below refills them from this chunk only.
    tentativePredictions_ = chunk.tentativePredictions;
    for (auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    DiarizerTimelineUpdate update{.chunkResult = chunk};
    // Detection places frames at the cursor. So the finalized pass must run before the cursor
    // moves, and the tentative pass after it; the tentative pass also reports the unfinished run.
    updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    // The frame count is derived from the values, so a chunk that misstates it cannot move the
    // cursor away from the frames actually stored.
    finalizedCursorFrame_ += static_cast<std::int64_t>(chunk.finalizedPredictions.size()) / config_.numSpeakers;
    updateSegments(chunk.tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    return update;
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeLocked();
}

void DiarizerTimeline::finalizeLocked() {
    // Tentative values join the finalized store even when `maxStoredFrames` is 0, and
    // `trimPredictions` then removes them. Scratches are left alone, so a run in progress carries
    // on into the next chunk.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
    tentativePredictions_.clear();
    for (auto& [slot, speaker] : speakers_) speaker->finalize();
    trimPredictions();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetLocked(keepingSpeakers ? &keepAll : &keepNone);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    std::lock_guard guard(lock_);
    resetLocked(keep);
}

void DiarizerTimeline::resetLocked(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    // Everything frame-related is cleared and the cursor restarts at 0. Kept speakers are reset in
    // place in their slots; the rest are erased from the map.
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (keep(*it->second)) {
            it->second->reset();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalizedPredictions,
                                                 std::span<const float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard guard(lock_);
    // Checked before `resetLocked`, so misaligned arrays throw while the old timeline is still
    // intact.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetLocked(keepingSpeakers ? &keepAll : &keepNone);
    DiarizerTimelineUpdate update;
    rebuildLocked(finalizedPredictions, tentativePredictions, isComplete, update);
    return update;
}

void DiarizerTimeline::rebuildLocked(std::span<const float> finalizedPredictions,
                                     std::span<const float> tentativePredictions, bool isComplete,
                                     DiarizerTimelineUpdate& update) {
    const std::int64_t n = config_.numSpeakers;
    finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
    tentativePredictions_.assign(tentativePredictions.begin(), tentativePredictions.end());
    // Detection reads the spans, not the stored copies, so trimming afterwards cannot shorten what
    // is detected.
    updateSegments(finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    // The cursor is set between the two passes, so the tentative pass places its frames right
    // after the finalized ones.
    finalizedCursorFrame_ = static_cast<std::int64_t>(finalizedPredictions.size()) / n;
    updateSegments(tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    // Reported as one chunk that starts at frame 0 and holds all values, untrimmed.
    update.chunkResult = DiarizerChunkResult{
        .finalizedPredictions = {finalizedPredictions.begin(), finalizedPredictions.end()},
        .finalizedFrameCount = static_cast<std::int64_t>(finalizedPredictions.size()) / n,
        .startFrame = 0,
        .tentativePredictions = {tentativePredictions.begin(), tentativePredictions.end()},
        .tentativeFrameCount = static_cast<std::int64_t>(tentativePredictions.size()) / n,
    };
    // A complete rebuild folds the tentative part into the finalized one. `finalizeLocked` trims
    // as well, so both branches end trimmed.
    if (isComplete) {
        finalizeLocked();
    } else {
        trimPredictions();
    }
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    // Throws before touching anything if the snapshot is misaligned or holds too few scratches.
    restoreLocked(snapshot);
    // Speakers present in the snapshot are rolled back in place. Speakers absent from it are
    // erased unless `keepingSpeakers` is set. Snapshot speakers that are no longer in the map are
    // not re-created.
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        const auto saved = snapshot.speakers.find(it->first);
        if (saved != snapshot.speakers.end()) {
            it->second->rollback(saved->second, keepingSpeakers);
            ++it;
        } else if (!keepingSpeakers) {
            it = speakers_.erase(it);
        } else {
            ++it;
        }
    }
}

void DiarizerTimeline::restoreLocked(const Snapshot& snapshot) {
    // Both checks run before any assignment, so a failed restore leaves the timeline unchanged. A
    // snapshot with more scratches than slots is taken as it is.
    verifyPredictionCounts(snapshot.finalizedPredictions.size(), snapshot.tentativePredictions.size());
    verifyScratches(snapshot.scratches);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot{.finalizedPredictions = finalizedPredictions_,
                      .tentativePredictions = tentativePredictions_,
                      .numFinalizedFrames = finalizedCursorFrame_,
                      .scratches = scratches_};
    // Each speaker's own snapshot is taken inside the timeline lock, so the whole snapshot
    // reflects one moment.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    return snapshot;
}

std::optional<std::int64_t> DiarizerTimeline::chooseSlotLocked(std::optional<std::int64_t> index) const {
    // An explicit index is used only when it names a slot, occupied or not. Without one, the
    // lowest free slot is taken. With 4 slots and slots 0, 1 and 3 occupied, that is slot 2; with
    // every slot occupied there is none.
    if (index) {
        if (*index < 0 || *index >= config_.numSpeakers) return std::nullopt;
        return index;
    }
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

DiarizerTimeline::SpeakerPtr DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                             std::optional<std::int64_t> index) {
    std::lock_guard guard(lock_);
    const auto slot = chooseSlotLocked(index);
    if (!slot) return nullptr;
    // An occupied slot keeps its speaker, which is only renamed. Otherwise a new speaker with a
    // random id fills the slot.
    if (auto found = speakers_.find(*slot); found != speakers_.end()) {
        found->second->rename(std::move(name));
        return found->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), *slot, std::move(name));
    speakers_[*slot] = speaker;
    return speaker;
}

DiarizerTimeline::SpeakerPtr DiarizerTimeline::upsertSpeaker(const SpeakerPtr& speaker,
                                                             std::optional<std::int64_t> index,
                                                             bool transferCurrentSegment) {
    std::lock_guard guard(lock_);
    const auto slot = chooseSlotLocked(index);
    // A null speaker is rejected only after the slot is chosen; either rejection leaves the
    // timeline untouched.
    if (!slot || !speaker) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    // Without a transfer, detection on the slot restarts, so a run in progress is not continued
    // onto the new speaker.
    if (!transferCurrentSegment) {
        scratch = SegmentScratch{};
    } else if (auto occupant = speakers_.find(*slot); scratch.speaking && occupant != speakers_.end()) {
        // The occupant's last segment moves only if it starts at or after the current run's start
        // frame; an older segment stays with the occupant. The displaced occupant is then dropped
        // from the map, not returned.
        const std::int64_t runStart = scratch.startFrame;
        auto moved = occupant->second->popLastIf(
            [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
        if (moved) speaker->append(*moved);
    }
    speakers_[*slot] = speaker;
    // The speaker learns its slot once the map holds it.
    speaker->reassign(*slot);
    return speaker;
}

DiarizerTimeline::SpeakerPtr DiarizerTimeline::removeSpeaker(std::int64_t index, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (index < 0 || index >= config_.numSpeakers) return nullptr;
    // The scratch is cleared even when no speaker sits at the slot.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(index)] = SegmentScratch{};
    const auto found = speakers_.find(index);
    if (found == speakers_.end()) return nullptr;
    SpeakerPtr removed = found->second;
    speakers_.erase(found);
    return removed;
}

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    // `numSpeakers` is at least 1 after `validate`, so the modulo is defined. With 4 slots, 10
    // values throw and 12 pass.
    if (finalized % n != 0) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized),
                                                                    config_.numSpeakers);
    }
    if (tentative % n != 0) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative),
                                                                    config_.numSpeakers);
    }
}

void DiarizerTimeline::verifyScratches(const std::vector<SegmentScratch>& scratches) const {
    // Only a shortfall is rejected; extra scratches are kept.
    if (static_cast<std::int64_t>(scratches.size()) < config_.numSpeakers) {
        throw DiarizerTimelineError::invalidConfiguration(
            "the snapshot holds " + std::to_string(scratches.size()) + " detection states for " +
            std::to_string(config_.numSpeakers) + " speaker slots");
    }
}

void DiarizerTimeline::trimPredictions() {
    // An empty optional keeps everything. A value of 0 makes the limit 0 and erases every
    // finalized value.
    if (!config_.maxStoredFrames) return;
    // A limit beyond what memory holds keeps everything; a wrapped product would keep nothing.
    const auto limit = static_cast<std::size_t>(saturatingMultiply(*config_.maxStoredFrames, config_.numSpeakers));
    // Erases from the front and keeps the newest values. With a limit of 3 frames and 4 slots, the
    // limit is 12 values, so 20 stored values lose the first 8.
    if (finalizedPredictions_.size() > limit) {
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(limit));
    }
}

}  // namespace sonalith
