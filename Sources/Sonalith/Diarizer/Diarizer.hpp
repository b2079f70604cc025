#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "Sonalith/Diarizer/DiarizerChunkResult.hpp"
#include "Sonalith/Diarizer/DiarizerSpeaker.hpp"
#include "Sonalith/Diarizer/DiarizerTimeline.hpp"

namespace sonalith {

// The common interface of the streaming end-to-end diarizers: push audio and process it live, or
// diarize a whole recording in one call, enrol a speaker from a sample of their voice, and read
// the results from the timeline.
//
// Audio is 32-bit float samples; a source rate (Hz) given converts them to `targetSampleRate`.
// The timeline object survives resets, but a conformer may put a new one in place when a model is
// loaded, so callers read `timeline()` again after initialisation. Operations that may fail throw
// the conformer's own error (for example when no model is loaded, or for a NaN or infinite
// sample, refused before anything is buffered) or `DiarizerTimelineError`.
// Each conformer states its threading rules.
class Diarizer {
public:
    // Samples processed so far, the total (both as the conformer counts them), chunks done.
    using ProgressCallback = std::function<void(std::int64_t processed, std::int64_t total, std::int64_t chunks)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    // Finalized model output frames handed to the timeline since the last reset.
    virtual std::int64_t numFramesProcessed() const = 0;
    // The three below are absent while the conformer cannot tell (before initialisation).
    virtual std::optional<int> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs every chunk the buffered audio allows and hands all of it to the timeline in one step;
    // none when no chunk was ready.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;

    // Diarizes a whole recording from a reset. `keepingEnrolledSpeakers`: true keeps the timeline's
    // speakers (segments cleared), false drops them, none keeps them only when nothing was
    // processed since the last reset. `finalizeOnCompletion` finalizes the timeline at the end.
    // A stop requested on `stop` ends the run with `CancellationError` between chunks.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback,
                                                              std::stop_token stop = {}) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback,
                                                              std::stop_token stop = {}) = 0;

    // Clears buffers and model state, sets the frame count to 0 and resets the timeline without
    // keeping speakers.
    virtual void reset() = 0;
    // Releases the model and the processing state; `isAvailable` becomes false.
    virtual void cleanup() = 0;

    // Runs one speaker's voice through the model and names the slot it lands in. None when no slot
    // can be assigned, or the slot's speaker already has a name and overwriting is not allowed.
    // Afterwards the timeline holds no segments or probabilities from the enrolment audio.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;

    // Processes what the buffered audio still allows and finalizes the timeline; a second call
    // answers none until `reset()`.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonalith
