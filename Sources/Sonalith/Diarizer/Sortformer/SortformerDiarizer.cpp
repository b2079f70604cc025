/*
 * Runs the streaming Sortformer diarizer behind one mutex. The constructor validates the
 * configuration, and initialize installs models with a fresh streaming state and empty buffers.
 * addAudio and process convert audio to the model rate outside the lock, append it, and featurize
 * it right away. Each pass then folds chunks into the state and reports finalized and tentative
 * frames to the timeline. finalizeSession drains the rest, makes the last tentative frames final
 * and closes the timeline. Every call that runs a chunk needs models installed first.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <utility>

namespace sonalith {

namespace {

// The timeline's slot count is forced to the model's four speakers, whatever the caller's config
// says.
DiarizerTimelineConfig withSortformerSlots(DiarizerTimelineConfig config) {
    config.numSpeakers = SortformerConfig::numSpeakers;
    return config;
}

// Returning the same reference lets validation run inside the initializer list. A bad
// configuration throws before any state is built.
const SortformerConfig& validated(const SortformerConfig& config) {
    config.validate();
    return config;
}

std::string chunkSettings(int chunkLen, int left, int right, int fifoLen, int spkcacheLen) {
    return "(chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
           ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifoLen) +
           ", spkcacheLen=" + std::to_string(spkcacheLen) + ")";
}

}  // namespace

// Members initialize in declaration order, so state_ reads `config` before config_ moves from it.
// melSpectrogram_ and timeline_ exist by the time the body resets the buffers.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, const DiarizerTimelineConfig& timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSortformerSlots(timelineConfig))),
      state_(SortformerStreamingState::make(validated(config))),
      config_(std::move(config)),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config_),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>()) {
    // No lock is taken here because the object is not yet reachable from another thread.
    resetBuffersLocked(false);
}

SortformerDiarizer::~SortformerDiarizer() = default;

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<ml::ComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Loading and compiling happen before the lock, so other calls are not blocked for the compile
    // time.
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    // A mismatch is only logged; the models are still installed.
    validateConfigMatch(models);
    const double seconds = models.compilationDuration();
    {
        std::lock_guard guard(lock_);
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized in " + fixedDecimalText(seconds, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    std::lock_guard guard(lock_);
    installLocked(std::move(models));
    logger_.info("Sortformer initialized with pre-loaded models");
}

// Installing models discards any buffered audio, the streaming state and the timeline's speakers.
void SortformerDiarizer::installLocked(SortformerModels models) {
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState::make(config_);
    resetBuffersLocked(false);
}

// When the package carries no embedded settings there is nothing to compare, and the check passes
// silently.
void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    if (ours == *embedded) return;
    logger_.error(
        "Sortformer config mismatch — diarizer config does not match the loaded model. This produces incorrect and "
        "much slower diarization (issue #726). diarizer" +
        chunkSettings(ours.chunkLen, ours.chunkLeftContext, ours.chunkRightContext, ours.fifoLen, ours.spkcacheLen) +
        " vs model" +
        chunkSettings(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen,
                      embedded->spkcacheLen) +
        ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

// The frame length is 8 x 160 / 16000 = 0.08 s, giving about 12.5 frames per second. It reads only
// constants, so it takes no lock.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
    const float frameSeconds = static_cast<float>(SortformerConfig::subsamplingFactor * SortformerConfig::melStride) /
                               static_cast<float>(SortformerConfig::sampleRate);
    return 1.0 / static_cast<double>(frameSeconds);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard guard(lock_);
    return timeline_;
}

// The state is returned as a copy taken under the lock.
SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void SortformerDiarizer::requireModelLocked() const {
    if (!models_) throw SortformerError::notInitialized();
}

void SortformerDiarizer::clearStreamBuffersLocked() {
    // The whole recording's features are centre-padded; a stream starts with the same zeros, so
    // its frames see the same samples.
    audioBufferPadding_ = melSpectrogram_->nFFT() / 2;
    audioBuffer_.assign(static_cast<std::size_t>(audioBufferPadding_), 0.0f);
    featureBuffer_.clear();
    lastAudioSample_ = 0;
    // Rewinds the feature cursor and chunk count so the next chunk starts from the new stream's
    // first frame.
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    clearStreamBuffersLocked();
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    // The reserve covers one chunk plus one more core. With the defaults that is (6 + 1 + 7) x 8 +
    // 6 x 8 = 160 frames, x 128 = 20480 floats.
    const int frames = config_.chunkMelFrames() + config_.coreFrames();
    featureBuffer_.reserve(static_cast<std::size_t>(frames) * SortformerConfig::melFeatures);
}

// Finiteness is checked before conversion. When the converter leaves `converted` empty, the span
// it returned is copied instead, so the result always owns its samples.
std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    requireFiniteSamples(samples, SortformerError::nonFiniteAudio);
    std::vector<float> converted;
    const std::span<const float> atRate =
        AudioConverter(static_cast<double>(SortformerConfig::sampleRate)).atTargetRate(samples, sourceSampleRate, converted);
    return converted.empty() ? std::vector<float>(atRate.begin(), atRate.end()) : converted;
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    // This check runs outside the lock; this overload assumes samples are already at 16 kHz.
    requireFiniteSamples(samples, SortformerError::nonFiniteAudio);
    std::lock_guard guard(lock_);
    appendAudioLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    appendAudioLocked(normalized);
}

// Featurizing on every append means a later pass only has to slice features into chunks.
void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    preprocessAudioToFeatureTargetLocked(featureTargetLocked());
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const std::vector<float> normalized = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    appendAudioLocked(normalized);
    return processLocked();
}

// Frames and timeline updates from chunks that did run are recorded before any error is rethrown.
// Their effect on the streaming state is therefore never lost.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    PassOutcome pass = makeStreamingChunkLocked();
    std::optional<DiarizerTimelineUpdate> update;
    if (pass.result) {
        numFramesProcessed_ += pass.result->finalizedFrameCount;
        update = timeline_->addChunk(*pass.result);
    }
    if (pass.error) std::rethrow_exception(pass.error);
    return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    requireModelLocked();
    // A second call after finalizing returns nothing until a reset.
    if (finalized_) return std::nullopt;
    std::vector<float> collected;
    // The tail starts as the timeline's current tentative frames. If no further chunk runs, those
    // become the final frames.
    std::vector<float> tail = timeline_->tentativePredictions();
    std::exception_ptr error;
    // The loop repeats featurize-then-run until a pass yields no chunk or fails.
    for (;;) {
        preprocessAudioToFeatureTargetLocked(featureTargetLocked());
        PassOutcome pass = makeStreamingChunkLocked();
        if (pass.result) {
            collected.insert(collected.end(), pass.result->finalizedPredictions.begin(),
                             pass.result->finalizedPredictions.end());
            numFramesProcessed_ += pass.result->finalizedFrameCount;
            tail = pass.result->tentativePredictions;
        }
        if (pass.error) {
            error = pass.error;
            break;
        }
        if (!pass.result) break;
    }
    if (error) {
        // Chunks already folded into the state reach the timeline; the stream stays open.
        if (!collected.empty()) timeline_->addPredictions(collected, tail);
        std::rethrow_exception(error);
    }
    collected.insert(collected.end(), tail.begin(), tail.end());
    // The tail is flat frames x speakers, so 7 tentative frames are 28 floats, and 28 / 4 adds 7
    // frames.
    numFramesProcessed_ += static_cast<std::int64_t>(tail.size()) / SortformerConfig::numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    // An empty tentative list leaves nothing pending before the timeline is finalized.
    if (!collected.empty()) update = timeline_->addPredictions(collected, {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    // Models stay installed; the state is rebuilt and enrolled speakers are dropped.
    state_ = SortformerStreamingState::make(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    // Later processing throws notInitialized until initialize runs again.
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

}  // namespace sonalith
