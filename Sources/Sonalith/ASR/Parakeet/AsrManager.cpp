/*
 * Holds the Parakeet model handles and vocabulary behind one mutex and sends each transcription
 * request down a path chosen by its length. PCM buffers and files are first resampled into float
 * samples at the configured rate. Audio of at most maxModelSamples is zero-padded and decoded in
 * one inference call with the caller's decoder state. Longer audio goes to ChunkProcessor, and
 * files whose estimated length exceeds the streaming threshold are read through a disk-backed
 * source. Requests longer than one window open a progress session on the shared emitter, then
 * finish it or fail it. Accessors return shared-pointer copies taken under the lock, so a caller
 * keeps a model alive even if cleanup runs later.
 */
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/AsrManagerState.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Platform/AudioIO/AudioFile.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Sonalith/Shared/AudioSourceFactory.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"
#include "Sonalith/Shared/MLArrayCache.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sonalith {
namespace {

// Elapsed seconds on the monotonic clock, so wall-clock adjustments cannot skew processing times.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)),
      progressEmitter_(std::make_shared<ProgressEmitter>()),
      vocabulary_(std::make_shared<const TokenVocabulary>()) {
    // Without models, vocabulary_ stays the empty vocabulary and isAvailable is false until
    // loadModels or the setters supply the models.
    if (models) {
        install(*models);
    }
    // Done at once rather than in the background: both are quick, and nothing then outlives
    // the manager.
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, ml::MultiArrayDataType::Float32},
                                  {{1}, ml::MultiArrayDataType::Int32},
                                  {{2, 1, TdtDecoderState::hiddenSize}, ml::MultiArrayDataType::Float32}});
    progressEmitter_->ensureSession();
}

void AsrManager::install(const AsrModels& models) {
    // The vocabulary copy is made before the lock, so the lock covers only pointer assignments.
    // All handles change together, so a reader under the lock never sees a mix of two sets.
    auto vocabulary = std::make_shared<const TokenVocabulary>(models.vocabulary);
    std::lock_guard lock(mutex_);
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = std::move(vocabulary);
}

AsrManager::InstalledModels AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    // The version is present only when a full model set was installed; models set one at a time
    // through the setters leave it empty.
    return {preprocessorModel_, encoderModel_, decoderModel_, jointModel_,
            asrModels_ ? std::optional(asrModels_->version) : std::nullopt, vocabulary_};
}

std::function<void(double)> AsrManager::makeProgressHandler() const {
    // Holds only a weak reference, so a handler kept by chunk workers does not keep the emitter
    // alive; reports made after the manager is gone are dropped.
    return [emitter = std::weak_ptr<ProgressEmitter>(progressEmitter_)](double progress) {
        if (const std::shared_ptr<ProgressEmitter> alive = emitter.lock()) {
            alive->report(progress);
        }
    };
}

std::shared_ptr<ml::Model> AsrManager::preprocessorModel() const {
    std::lock_guard lock(mutex_);
    return preprocessorModel_;
}

std::shared_ptr<ml::Model> AsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return encoderModel_;
}

std::shared_ptr<ml::Model> AsrManager::decoderModel() const {
    std::lock_guard lock(mutex_);
    return decoderModel_;
}

std::shared_ptr<ml::Model> AsrManager::jointModel() const {
    std::lock_guard lock(mutex_);
    return jointModel_;
}

void AsrManager::setPreprocessorModel(std::shared_ptr<ml::Model> model) {
    std::lock_guard lock(mutex_);
    preprocessorModel_ = std::move(model);
}

void AsrManager::setEncoderModel(std::shared_ptr<ml::Model> model) {
    std::lock_guard lock(mutex_);
    encoderModel_ = std::move(model);
}

void AsrManager::setDecoderModel(std::shared_ptr<ml::Model> model) {
    std::lock_guard lock(mutex_);
    decoderModel_ = std::move(model);
}

void AsrManager::setJointModel(std::shared_ptr<ml::Model> model) {
    std::lock_guard lock(mutex_);
    jointModel_ = std::move(model);
}

std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}

TokenVocabulary AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller's vocabulary is unaffected by a later
    // setVocabulary or install.
    return *vocabulary_;
}

void AsrManager::setVocabulary(TokenVocabulary vocabulary) {
    // As in install, the shared copy is built outside the lock so the critical section is only a
    // pointer swap.
    auto shared = std::make_shared<const TokenVocabulary>(std::move(vocabulary));
    std::lock_guard lock(mutex_);
    vocabulary_ = std::move(shared);
}

int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    // With no installed model set, the layer count defaults to 2.
    return asrModels_ ? decoderLayers(asrModels_->version) : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    std::lock_guard lock(mutex_);
    return asrModels_ ? std::optional(asrModels_->version) : std::nullopt;
}

int AsrManager::parallelChunkConcurrency() const {
    // Clamped again because config_ is a public-field struct whose value can be below 1 when it
    // was not built through the clamping constructor.
    return std::max(1, config_.parallelChunkConcurrency);
}

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    if (!decoderModel_ || !jointModel_ || !preprocessorModel_) {
        return false;
    }
    // The preprocessor, decoder and joint models are always required. The encoder is required only
    // when an installed set uses a split frontend; with no set installed, a missing encoder is
    // accepted.
    return !asrModels_ || !asrModels_->usesSplitFrontend() || encoderModel_ != nullptr;
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    install(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    std::optional<AsrModels> models = asrModels();
    // Returns null when no full set is installed, even if every model was supplied through the
    // setters.
    if (!models) {
        return nullptr;
    }
    // The clone has its own mutex, emitter and copy of the config, and installs the same model
    // set.
    return std::make_unique<AsrManager>(config_, std::move(models));
}

ProgressStream AsrManager::transcriptionProgressStream() {
    return progressEmitter_->ensureSession();
}

void AsrManager::reset() {
    // Clears only the shared array cache; installed models and vocabulary are kept.
    sharedMLArrayCache().clear();
}

void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        // Drops every model handle but leaves vocabulary_ in place; isAvailable returns false
        // afterwards.
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

ASRResult AsrManager::transcribe(const audioio::PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    // Finiteness is checked on the original buffer, before resampling.
    requireFiniteSamples(buffer, ASRError::nonFiniteAudio);
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    requireFiniteSamples(samples, ASRError::nonFiniteAudio);
    // Only audio longer than one model window gets a progress session, matching the chunked path
    // in transcribeWithState.
    const bool isLong = samples.size() > static_cast<size_t>(ASRConstants::maxModelSamples);
    if (isLong) {
        progressEmitter_->ensureSession();
    }
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language, std::move(stopToken));
        if (isLong) {
            progressEmitter_->finishSession();
        }
        return result;
    } catch (...) {
        if (isLong) {
            progressEmitter_->failSession(std::current_exception());
        }
        throw;
    }
}

ASRResult AsrManager::transcribe(const std::filesystem::path& fileURL, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    if (config_.streamingEnabled) {
        const audioio::AudioFile file(fileURL);
        // Converts the file's frame count to the configured rate and rounds up. For example, a
        // 44100 Hz file of 1,323,000 frames gives 16000 / 44100 x 1,323,000 = 480,000, which is
        // not above the 480,000 default threshold, so it stays in memory.
        const double estimate = std::ceil(static_cast<double>(config_.sampleRate) /
                                          file.processingFormat().sampleRate * static_cast<double>(file.length()));
        if (estimate > static_cast<double>(config_.streamingThreshold)) {
            return transcribeFromDisk(fileURL, decoderState, language, std::move(stopToken));
        }
    }
    // When streaming is disabled, or the estimate is at or under the threshold, the whole file is
    // resampled into memory.
    return transcribe(audioConverter_.resampleAudioFile(fileURL), decoderState, language, std::move(stopToken));
}

// The decoder state is ignored on this path.
ASRResult AsrManager::transcribeFromDisk(const std::filesystem::path& fileURL, TdtDecoderState& /*decoderState*/,
                                         std::optional<Language> language, std::stop_token stopToken) {
    if (!isAvailable()) {
        throw ASRError::notInitialized();
    }
    // Taken before the file is read, so the conversion counts as processing time.
    const auto start = std::chrono::steady_clock::now();
    const DiskBackedSourceResult made = AudioSourceFactory().makeDiskBackedSource(fileURL, config_.sampleRate);
    const int64_t count = made.source.sampleCount();
    // The source is cleaned up here as well, because this throw happens before the try block whose
    // handler would do it.
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
        made.source.cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool isLong = count > ASRConstants::maxModelSamples;
    if (isLong) {
        progressEmitter_->ensureSession();
    }
    try {
        // Uses the same chunking arguments as the in-memory long path in transcribeWithState.
        const ChunkProcessor processor(std::make_shared<DiskBackedAudioSampleSource>(made.source), count, 2.0, 1280, 0);
        ASRResult result = processor.process(*this, start, makeProgressHandler(), language, std::move(stopToken));
        // Cleanup runs on both the success and failure paths, before the progress session is
        // closed.
        made.source.cleanup();
        if (isLong) {
            progressEmitter_->finishSession();
        }
        return result;
    } catch (...) {
        made.source.cleanup();
        if (isLong) {
            progressEmitter_->failSession(std::current_exception());
        }
        throw;
    }
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stopToken) {
    if (!isAvailable()) {
        throw ASRError::notInitialized();
    }
    if (samples.size() < static_cast<size_t>(ASRConstants::minimumRequiredSamples(config_.sampleRate))) {
        throw ASRError::invalidAudioData();
    }
    // Long audio skips the caller's decoder state, and progress comes from a weak handler tied to
    // the emitter.
    if (samples.size() > static_cast<size_t>(ASRConstants::maxModelSamples)) {
        const auto start = std::chrono::steady_clock::now();
        // The processor lives only for this call, so it reads the caller's samples in place.
        const ChunkProcessor processor(std::make_shared<BorrowedAudioSampleSource>(samples),
                                       static_cast<int64_t>(samples.size()), 2.0, 1280, 0);
        return processor.process(*this, start, makeProgressHandler(), language, std::move(stopToken));
    }
    return transcribeSingleWindow(samples, decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                             std::optional<Language> language, std::stop_token stopToken) {
    const auto start = std::chrono::steady_clock::now();
    // The samples are padded with zeros to one full window, and frameAlignedLength is passed
    // alongside the padded buffer.
    FrameAlignedAudio aligned = frameAlignedAudio(samples, true);
    aligned.samples.resize(static_cast<size_t>(ASRConstants::maxModelSamples), 0.0f);
    const InferenceResult inference =
        executeMLInferenceWithTimings(aligned.samples, aligned.frameAlignedLength, std::nullopt, decoderState, 0,
                                      true, 0, language, std::nullopt, std::nullopt, std::move(stopToken));
    const TdtHypothesis& hypothesis = inference.hypothesis;

    ASRResult result;
    // Measured right after inference, so converting text and timings is not counted in processing
    // time.
    result.processingTime = secondsSince(start);
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps,
                                             hypothesis.tokenConfidences, hypothesis.tokenDurations);
    // Confidence is derived from the token count, whether the text is blank, and the per-token
    // confidences.
    result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), TextRules::isBlank(result.text),
                                            hypothesis.tokenConfidences);
    // Duration uses the original sample count, not the padded one; 80,000 samples at 16000 Hz give
    // 5.0 s.
    result.duration = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate);
    return result;
}

}  // namespace sonalith
