// Speaker enrolment of the streaming Sortformer diarizer: a recording of one person runs through
// the streaming road so the speaker cache and FIFO hold their embeddings, and the slot the
// timeline gave the speech is named.
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <map>

namespace sonalith {

namespace {

std::string namePart(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

// Adds each segment's length in frames to its slot's total; calls accumulate, so the finalized
// segments of every pass and the last tentative ones sum together.
void tally(std::map<std::int64_t, std::int64_t>& frames, const std::vector<DiarizerSegment>& segments) {
    for (const auto& segment : segments) frames[segment.speakerIndex] += segment.endFrame - segment.startFrame;
}

// The slot with the most frames; ties go to the lowest slot.
std::optional<std::int64_t> busiestSlot(const std::map<std::int64_t, std::int64_t>& frames) {
    std::optional<std::int64_t> best;
    std::int64_t bestFrames = 0;
    for (const auto& [slot, count] : frames) {
        if (!best || count > bestFrames) {
            best = slot;
            bestFrames = count;
        }
    }
    // None when no slot was seen or the busiest total is under one frame; only a strictly larger
    // count replaces the best, so {0: 10, 2: 10} gives slot 0.
    if (!best || bestFrames < 1) return std::nullopt;
    return best;
}

}  // namespace

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    // Empty input is refused before normalization and locking, leaving every state as it was.
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    return enrollSpeakerInternal(normalized, name, overwritingAssignedSpeakerName);
}

// Resets the timeline keeping only speakers whose index is listed, zeroes the frame counter and
// clears the stream buffers, so no audio or features of the recording stay queued.
void SortformerDiarizer::clearEnrollmentLocked(const std::vector<std::int64_t>& keptSlots) {
    timeline_->resetKeepingSpeakersWhere([&keptSlots](const DiarizerSpeaker& speaker) {
        return std::find(keptSlots.begin(), keptSlots.end(), speaker.index()) != keptSlots.end();
    });
    numFramesProcessed_ = 0;
    clearStreamBuffersLocked();
}

// Runs passes until one confirms nothing. Each result is put on the timeline and tallied before a
// held error is rethrown, so partial work is kept. Returns the last update, or none if no pass
// confirmed anything.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::runEnrollmentPassesLocked(
    std::map<std::int64_t, std::int64_t>& frames) {
    std::optional<DiarizerTimelineUpdate> last;
    for (;;) {
        PassOutcome pass = makeStreamingChunkLocked();
        if (pass.result) {
            numFramesProcessed_ += pass.result->finalizedFrameCount;
            last = timeline_->addChunk(*pass.result);
            tally(frames, last->finalizedSegments);
        }
        if (pass.error) std::rethrow_exception(pass.error);
        if (!pass.result) return last;
    }
}

// An empty slot or one without a name may always be named; a named one only when overwriting is
// allowed, and both outcomes for a named slot are logged.
bool SortformerDiarizer::mayNameSlotLocked(std::int64_t slot, const std::optional<std::string>& name,
                                           bool overwritingAssignedSpeakerName) const {
    const auto speakers = timeline_->speakers();
    const auto occupant = speakers.find(slot);
    const auto existingName = occupant != speakers.end() ? occupant->second->name() : std::nullopt;
    if (!existingName) return true;
    if (!overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + ": diarizer matched existing speaker '" +
                        *existingName + "' at index " + std::to_string(slot) +
                        " and overwritingAssignedSpeakerName=false");
        return false;
    }
    logger_.warning("Newly-enrolled speaker " + namePart(name) + " will overwrite the old one named " + *existingName +
                    " at index " + std::to_string(slot));
    return true;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerInternal(std::span<const float> samples,
                                                                           const std::optional<std::string>& name,
                                                                           bool overwritingAssignedSpeakerName) {
    requireModelLocked();
    if (timeline_->hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    // The speakers left after the reset are listed so every clear below keeps them.
    timeline_->reset(true);
    std::vector<std::int64_t> keptSlots;
    for (const auto& [slot, speaker] : timeline_->speakers()) keptSlots.push_back(slot);
    // The streaming state stays: the recording is added on top of what the cache and FIFO hold.
    clearEnrollmentLocked(keptSlots);
    appendAudioLocked(samples);

    std::map<std::int64_t, std::int64_t> frames;
    const std::optional<DiarizerTimelineUpdate> last = runEnrollmentPassesLocked(frames);
    const int s = SortformerConfig::subsamplingFactor;
    // No pass confirmed a frame. The hint is the audio one chunk's core and right context need:
    // factor × stride / rate × (chunkLen + right context) seconds, e.g. 8 × 160 / 16000 × 13 =
    // 1.04.
    if (!last) {
        const float seconds = static_cast<float>(s * SortformerConfig::melStride) /
                              static_cast<float>(SortformerConfig::sampleRate) *
                              static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + namePart(name) + ": not enough audio was provided. " +
                        "Please provide at least " + fixedDecimalText(seconds, 2) + " seconds of speech.");
        // Nothing of the recording may stay behind to be taken for the start of the next stream.
        clearEnrollmentLocked(keptSlots);
        return nullptr;
    }
    // The final update's tentative segments count too, since no later audio comes to confirm them.
    tally(frames, last->tentativeSegments);

    std::shared_ptr<DiarizerSpeaker> enrolled;
    const auto slot = busiestSlot(frames);
    // Without speech, enrolled stays null and the clear below still runs.
    if (!slot) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
    } else if (!mayNameSlotLocked(*slot, name, overwritingAssignedSpeakerName)) {
        clearEnrollmentLocked(keptSlots);
        return nullptr;
    } else {
        enrolled = timeline_->upsertSpeaker(name, *slot);
        // Only a speaker the timeline returned is added to keptSlots, so it survives the clear.
        if (enrolled) keptSlots.push_back(*slot);
    }
    // Drops the recording's segments and frames from the timeline while keeping the listed
    // speakers.
    clearEnrollmentLocked(keptSlots);
    const float seconds = static_cast<float>(samples.size()) / static_cast<float>(SortformerConfig::sampleRate);
    logger_.info("Enrolled speaker " + namePart(name) + " with " + std::to_string(samples.size()) + " samples (" +
                 fixedDecimalText(seconds, 1) + "s), spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
    return enrolled;
}

}  // namespace sonalith
