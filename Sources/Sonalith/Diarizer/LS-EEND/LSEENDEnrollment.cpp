// Speaker enrolment of the LS-EEND diarizer: the recording runs after the pending audio, the slot
// its speech lands in is named, and a refusal puts everything back as it was.
#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <map>

namespace sonalith {

// Scores each slot by summing activity times frame span over the update's finalized and tentative
// segments, then walks the slots in ascending order. A slot outside `excluded` beats an excluded
// one, and within the same group only a strictly higher score wins, so ties keep the lower slot.
// With scores {0: 5 excluded, 1: 2} the choice is 1. When every slot is excluded, the
// highest-scoring one is returned. An update with no segments yields no slot.
std::optional<std::int64_t> LSEENDDiarizer::chooseEnrolmentSlot(const DiarizerTimelineUpdate& update,
                                                                const std::set<std::int64_t>& excluded) const {
    std::map<std::int64_t, float> scores;
    for (const auto* segments : {&update.finalizedSegments, &update.tentativeSegments}) {
        for (const auto& segment : *segments) {
            // A segment of activity 0.8 over frames 10 to 60 adds 40 to its slot.
            scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
        }
    }
    std::optional<std::int64_t> choice;
    for (const auto& [slot, score] : scores) {
        if (!choice) {
            choice = slot;
            continue;
        }
        const bool candidateExcluded = excluded.contains(slot);
        const bool choiceExcluded = excluded.contains(*choice);
        const bool higher = score > scores[*choice];
        if ((excluded.empty() && higher) || (candidateExcluded && choiceExcluded && higher) ||
            (!candidateExcluded && (choiceExcluded || higher))) {
            choice = slot;
        }
    }
    return choice;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    requireFiniteSamples(samples, LSEENDError::invalidAudio);
    LSEENDFeatureProvider& provider = session();
    std::optional<LSEENDFeatureProvider::Snapshot> snapshot = provider.takeSnapshot();
    const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t framesBefore = framesFedToModel_;
    // Rolls back the front end (recurrent state included), the timeline and the frame counter. The
    // snapshot is moved out, so each path below runs this at most once.
    auto restore = [&] {
        provider.rollback(std::move(*snapshot), false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = framesBefore;
    };
    if (timeline_->hasSegments()) logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

    std::optional<DiarizerTimelineUpdate> update;
    std::set<std::int64_t> namedBefore;
    try {
        // The pending audio is padded and flushed before the enrolment samples are queued, so only
        // the second flush's update is scored.
        provider.drainRightContextWithSilence(true);
        flush(true, {});
        for (const auto& [slot, speaker] : timeline_->speakers()) {
            // Without a name every existing slot is excluded; with one, only slots whose speaker
            // already has a name.
            if (!name || speaker->name()) namedBefore.insert(slot);
        }
        provider.enqueueAudio(samples, sourceSampleRate, false);
        provider.drainRightContextWithSilence(true);
        update = flush(false, {});
    } catch (...) {
        // A failure half way must not leave the pending audio consumed or the timeline changed.
        restore();
        throw;
    }
    if (!update || update->finalizedSegments.empty()) {
        restore();
        return nullptr;
    }
    const auto slot = chooseEnrolmentSlot(*update, namedBefore);
    // A named enrolment landing on an already named slot is refused unless overwriting is allowed;
    // a nameless one may land on any slot.
    if (!slot || (name && !overwritingAssignedSpeakerName && namedBefore.contains(*slot))) {
        restore();
        return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(name, *slot);
    if (!speaker) {
        restore();
        return nullptr;
    }
    // On success the timeline is reset and the frame count starts again from zero.
    timeline_->reset(true);
    framesFedToModel_ = 0;
    return speaker;
}

}  // namespace sonalith
