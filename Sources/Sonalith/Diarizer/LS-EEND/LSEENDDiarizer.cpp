/*
 * Drives the LS-EEND model over streamed or whole-recording audio and passes its speaker
 * probabilities to the timeline. Audio enters the feature provider, and flush runs every ready
 * chunk through the model, marks the warm-up frames since the last reset, and hands all collected
 * values to the timeline in one call. finalizeSession and finish pad the look-ahead with silence
 * before the last flush, then finalize the timeline. reset, startWholeRecording and initialize
 * zero the fed-frame count and the finalized flag. cleanup drops the model and the feature
 * provider but keeps the timeline.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"

#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

namespace {

// Only the slot count and frame duration come from the model; every other setting stays as passed
// in.
DiarizerTimelineConfig forModel(DiarizerTimelineConfig config, const LSEENDMetadata& m) {
    config.numSpeakers = m.maxSpeakers;
    config.frameDurationSeconds = m.frameDurationSeconds;
    return config;
}

}  // namespace

// A timeline exists even without a model, so timeline() and numFramesProcessed() work. session()
// throws until initialize is called.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaultFor(1, 0.1f))),
      logger_("LSEENDDiarizer") {
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : model_(std::move(model)),
      session_(std::make_unique<LSEENDFeatureProvider>(model_->metadata())),
      timelineConfig_(forModel(timelineConfig.value_or(DiarizerTimelineConfig{}), model_->metadata())),
      logger_("LSEENDDiarizer") {
    // With no configuration passed, the model's defaults replace the forModel result built above.
    if (!timelineConfig) {
        timelineConfig_ = DiarizerTimelineConfig::defaultFor(model_->metadata().maxSpeakers,
                                                             model_->metadata().frameDurationSeconds);
    }
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

// The new pieces are all built before any member is assigned, so a throw while building them
// leaves the diarizer as it was.
void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    auto config = forModel(timelineConfig_, model->metadata());
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = std::move(config);
    timeline_ = std::move(timeline);
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                ml::ComputeUnits computeUnits) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits));
}

std::optional<int> LSEENDDiarizer::targetSampleRate() const {
    if (!model_) return std::nullopt;
    return static_cast<int>(model_->metadata().sampleRate);
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    if (!model_) return std::nullopt;
    // A frame duration of 0.1 s gives 10 Hz.
    return 1.0 / static_cast<double>(model_->metadata().frameDurationSeconds);
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
    if (!model_) return std::nullopt;
    return model_->metadata().maxSpeakers;
}

LSEENDFeatureProvider& LSEENDDiarizer::session() {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    return *session_;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    requireFiniteSamples(samples, LSEENDError::invalidAudio);
    // Checked before the empty test, so non-finite samples are refused even when the input is
    // empty.
    if (samples.empty()) return;
    session().enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames, const ProgressCallback& progressCallback,
                                                            const std::stop_token& stop) {
    LSEENDFeatureProvider& provider = session();
    const LSEENDMetadata& m = model_->metadata();
    const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    // Counted after the waiting audio became frames, so progress never passes the total.
    const std::int64_t ready = provider.processPendingAudio();
    // For example, hop length 160, subsampling 10 and chunk size 8 give 12800 samples per chunk.
    const std::int64_t total = ready * samplesPerChunk;
    std::vector<float> collected;
    // Each chunk yields maxSpeakers × chunkSize probabilities.
    collected.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
    std::exception_ptr error;
    try {
        for (std::int64_t chunk = 1;; ++chunk) {
            CancellationError::throwIfRequested(stop);
            LSEENDInput* input = provider.emitNextChunk();
            // A null chunk means no full chunk is ready, which ends the loop.
            if (input == nullptr) break;
            if (recordFrames) {
                // Warm-up frames are min(chunkSize, convDelay − framesFedToModel_), clamped at 0.
                // With convDelay 12 and chunk size 8, the chunks get 8, 4 and then 0.
                input->setWarmupFrames(std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
                framesFedToModel_ += m.chunkSize;
            }
            const std::vector<float> probabilities = model_->predict(*input);
            collected.insert(collected.end(), probabilities.begin(), probabilities.end());
            if (progressCallback) progressCallback(chunk * samplesPerChunk, total, chunk);
        }
    } catch (...) {
        // Catching everything, cancellation included, lets the probabilities gathered so far still
        // reach the timeline below.
        error = std::current_exception();
    }
    // Chunks already run advanced the queues and the recurrent state: their frames reach the
    // timeline even when a later chunk fails.
    std::optional<DiarizerTimelineUpdate> update;
    // One addPredictions call for all chunks, in model order.
    if (!collected.empty()) update = timeline_->addPredictions(collected, {});
    if (error) std::rethrow_exception(error);
    return update;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A second call does nothing until a reset or a new recording clears the flag.
    if (finalized_) return std::nullopt;
    session().drainRightContextWithSilence(true);
    auto update = flush(true, {});
    // Finalized after the last flush, so the frames from the silence padding are included.
    timeline_->finalize();
    finalized_ = true;
    return update;
}

bool LSEENDDiarizer::startWholeRecording(std::optional<bool> keepingEnrolledSpeakers) {
    LSEENDFeatureProvider& provider = session();
    // By default, enrolled speakers are kept only when the timeline has no segments yet.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    provider.reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keep);
    return keep;
}

void LSEENDDiarizer::finish(bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                            const std::stop_token& stop) {
    if (finalizeOnCompletion) session().drainRightContextWithSilence(true);
    flush(true, progressCallback, stop);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback,
                                                                  std::stop_token stop) {
    // Refused before the new recording replaces the session it would have started over.
    requireFiniteSamples(samples, LSEENDError::invalidAudio);
    // Started before the audio is added, so the new recording begins with an empty queue and a
    // cleared model state.
    startWholeRecording(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    finish(finalizeOnCompletion, progressCallback, stop);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback,
                                                                  std::stop_token stop) {
    // The file is queued only after the session restarts, so its audio is not mixed with earlier
    // input.
    startWholeRecording(keepingEnrolledSpeakers);
    session().enqueueAudioFile(audioFile);
    finish(finalizeOnCompletion, progressCallback, stop);
    return timeline_;
}

// The model is kept, and the timeline drops its speakers as well as its segments.
void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(false);
}

// After this, session() throws notInitialized until initialize is called again. The timeline stays
// and keeps its results.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
}

}  // namespace sonalith
