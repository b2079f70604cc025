#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>

#include "Sonalith/Diarizer/Diarizer.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// The streaming end-to-end diarizer on the LS-EEND model: audio goes into the feature front end,
// every ready chunk goes through the model (which carries its recurrent state from chunk to
// chunk), and every frame that comes out goes to the timeline as finalized; the first
// `convDelay` frames after a reset are the model's warm-up and are dropped, so timeline frame n
// is the output for input frame n. Also diarizes whole recordings and enrols named speakers.
//
// Not thread-safe: drive one diarizer from one thread at a time (its model, front end and
// timeline guard themselves). Throws `LSEENDError::notInitialized` without a model and passes on
// model, front-end and timeline errors; probabilities computed before an error reach the
// timeline first.
class LSEENDDiarizer : public Diarizer {
public:
    // Without a model; the timeline has 1 slot and 0.1 s frames unless a configuration is given.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // The timeline takes the model's slot count and frame duration, other settings as given.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // A new front end and a new timeline for the model (earlier speakers and results go).
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    ml::ComputeUnits computeUnits = ml::ComputeUnits::cpuOnly);

    bool isAvailable() const override { return model_ != nullptr; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<int> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    std::int64_t framesFedToModel() const { return framesFedToModel_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    // Pads the missing look-ahead with silence, runs what remains and finalizes the timeline.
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

    // Names the slot the voice lands in (slots without a name first, then the highest score,
    // walked in ascending order). A refusal, or an error while the audio runs, puts front end,
    // timeline and frame count back as they were.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;

    void reset() override;
    void cleanup() override;

private:
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback,
                                                const std::stop_token& stop = {});
    void finish(bool finalizeOnCompletion, const ProgressCallback& progressCallback, const std::stop_token& stop);
    bool startWholeRecording(std::optional<bool> keepingEnrolledSpeakers);
    // The scored slot to name: outside `excluded` first, then the highest score; ascending walk.
    std::optional<std::int64_t> chooseEnrolmentSlot(const DiarizerTimelineUpdate& update,
                                                    const std::set<std::int64_t>& excluded) const;
    LSEENDFeatureProvider& session();

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_;
};

}  // namespace sonalith
