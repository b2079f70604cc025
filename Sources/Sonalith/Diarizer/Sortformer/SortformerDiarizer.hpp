#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Diarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

class AudioMelSpectrogram;

// The streaming end-to-end diarizer on the Sortformer model. Audio in pieces of any length
// becomes log-mel features (the default front end, centre-padded: streamed frames equal those of
// the whole recording), the features become chunks of `chunkLen` output frames with left and
// right context, each chunk runs through the main model with the speaker cache and FIFO, and the
// chunk's core probabilities go to the timeline as finalized frames, its right context as
// tentative ones. Also diarizes whole recordings, closes streams and enrols named speakers.
//
// Thread-safe: one lock serialises every operation, model runs included (diarizer first, then
// the timeline's own lock). Throws `SortformerError` (notInitialized without a model,
// configurationError for settings it cannot run), the model runtime's and the state update's
// errors, `DiarizerTimelineError`, audio conversion errors and `CancellationError`. When a pass
// fails after some chunks were folded into the streaming state, their predictions reach the
// timeline before the error is passed on.
class SortformerDiarizer : public Diarizer {
public:
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultPreset(),
                                const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    ~SortformerDiarizer() override;

    // Compiles and loads the model package at `mainModelPath` (outside the lock), then installs it.
    void initialize(const std::filesystem::path& mainModelPath, std::optional<ml::ComputeUnits> computeUnits = std::nullopt);
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<int> targetSampleRate() const override { return SortformerConfig::sampleRate; }
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override { return SortformerConfig::numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    SortformerStreamingState state() const;
    const SortformerConfig& config() const { return config_; }

    // Samples already at the model rate.
    void addAudio(std::span<const float> samples);
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Runs what the buffered audio still allows (no padding), makes the last tentative frames
    // final and finalizes the timeline; afterwards none until a reset.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback,
                                                      std::stop_token stop = {}) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback,
                                                      std::stop_token stop = {}) override;

    // Runs the recording through the streaming road on top of the current cache and FIFO, names
    // the slot with the most frames (ties to the lowest slot) and clears the timeline's
    // predictions and segments, keeping the speakers that existed before plus the named one.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;

    void reset() override;
    void cleanup() override;

private:
    // The outcome of one streaming pass: the chunks that ran, and the error that stopped it.
    struct PassOutcome {
        std::optional<DiarizerChunkResult> result;
        std::exception_ptr error;
    };

    void installLocked(SortformerModels models);
    void validateConfigMatch(const SortformerModels& models) const;
    void clearStreamBuffersLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void appendAudioLocked(std::span<const float> samples);
    std::int64_t realBufferedSamplesLocked() const;
    int featureTargetLocked() const;
    void preprocessAudioToFeatureTargetLocked(int targetFeatureFrames);
    std::optional<std::pair<std::vector<float>, int>> getNextChunkFeaturesLocked();
    StreamingUpdateResult runChunkLocked(std::span<const float> mel, int melLength, int leftContext, int rightContext);
    PassOutcome makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> processLocked();
    std::shared_ptr<DiarizerTimeline> processCompleteInternal(std::span<const float> samples,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback,
                                                              const std::stop_token& stop);
    std::shared_ptr<DiarizerSpeaker> enrollSpeakerInternal(std::span<const float> samples,
                                                           const std::optional<std::string>& name,
                                                           bool overwritingAssignedSpeakerName);
    void clearEnrollmentLocked(const std::vector<std::int64_t>& keptSlots);
    // Every streaming pass the enrolment audio allows; frames per slot of the finalized segments.
    std::optional<DiarizerTimelineUpdate> runEnrollmentPassesLocked(std::map<std::int64_t, std::int64_t>& frames);
    // False (with its warning) when the slot's speaker has a name that may not be overwritten.
    bool mayNameSlotLocked(std::int64_t slot, const std::optional<std::string>& name,
                           bool overwritingAssignedSpeakerName) const;
    void requireModelLocked() const;

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_;
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::vector<float> audioBuffer_;  // centre padding at a stream's start, then samples not yet framed
    std::int64_t audioBufferPadding_ = 0;
    float lastAudioSample_ = 0;
    std::vector<float> featureBuffer_;
    int startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonalith
