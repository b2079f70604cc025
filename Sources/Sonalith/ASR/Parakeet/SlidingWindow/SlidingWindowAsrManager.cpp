/*
 * Runs the sliding-window recogniser on a background thread. Callers push PCM buffers through
 * `streamAudio`, which queues each one with the current audio generation; the task started by
 * `startStreaming` receives them, resamples them and hands the samples to
 * `appendSamplesAndProcess`. `finish` closes the input, joins the task and chooses the transcript.
 * `windowMutex_` guards decoding state such as the decoder and accumulated tokens. `mutex_` guards
 * transcripts, counters, the task handle and the update sink; wherever both are held,
 * `windowMutex_` is taken first. Models must be loaded before `startStreaming`.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/DecimalText.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <utility>


namespace sonalith {

// Skips empty texts and puts one space between the rest: {"a", "", "b"} gives "a b", and all empty
// gives "".
std::string SlidingWindowAsrManager::joinNonEmpty(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) {
        if (text.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)), schedule_(config_) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + decimalText(config_.chunkSeconds) +
                 "s left=" + decimalText(config_.leftContextSeconds) + "s right=" +
                 decimalText(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    // Cancelling the input first lets a `receive` blocked in the task return. The thread is then
    // taken out under the lock and joined outside it, because the task takes `mutex_` as its last
    // step.
    input_.cancel();
    std::jthread task;
    {
        std::lock_guard lock(mutex_);
        task = std::move(recognizerTask_);
    }
    if (task.joinable()) {
        task.request_stop();
        task.join();
    }
    // A consumer still reading learns that no update will come.
    std::optional<UpdateStream> sink;
    {
        std::lock_guard lock(mutex_);
        // The sink is taken out under the lock and finished after the lock is released.
        sink = std::move(updateContinuation_);
    }
    if (sink) sink->finish();
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

int SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

int SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

std::optional<SlidingWindowAsrError> SlidingWindowAsrManager::lastWindowError() const {
    std::lock_guard lock(mutex_);
    return lastWindowError_;
}

std::shared_ptr<AsrManager> SlidingWindowAsrManager::recognizer() const {
    std::lock_guard lock(mutex_);
    return asrManager_;
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         ProgressHandler progressHandler) {
    logger_.info("Loading ASR models...");
    // Downloads, then loads, the v3 int8 models; the progress handler is passed to both steps.
    const auto folder =
        AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                        std::nullopt, progressHandler);
    loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // The recogniser takes its decoding settings from `config_.asrConfig()` and is stored before
    // its models load.
    auto recognizer = std::make_shared<AsrManager>(config_.asrConfig(), std::nullopt);
    {
        std::lock_guard lock(mutex_);
        asrManager_ = recognizer;
    }
    recognizer->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

std::optional<TdtDecoderState> SlidingWindowAsrManager::freshDecoderState() const {
    auto asr = recognizer();
    // No recogniser loaded gives nullopt, and callers then keep their current decoder state.
    if (!asr) return std::nullopt;
    return TdtDecoderState::make(asr->decoderLayerCount());
}

// A finished task's thread is joined before another starts; a running one refuses the start.
void SlidingWindowAsrManager::joinFinishedTask(AudioSource source) {
    std::jthread finished;
    {
        std::lock_guard lock(mutex_);
        if (taskRunning_) throw SlidingWindowAsrError::streamAlreadyExists(source);
        // Moving the finished thread into a local joins it when the local leaves scope, after the
        // lock has been released. The thread has already cleared `taskRunning_`, so the join is
        // brief.
        finished = std::move(recognizerTask_);
    }
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // Runs before any state changes, so a bad configuration leaves the manager untouched.
    config_.validate();
    auto asr = recognizer();
    if (!asr) throw ASRError::notInitialized();
    joinFinishedTask(source);
    logger_.info(std::string("Starting sliding-window ASR engine for source: ") + audioSourceName(source) + "...");
    {
        // Only decoder state, tokens and failure counters are cleared here; transcripts, the
        // schedule and the audio generation are cleared by `reset`.
        std::lock_guard windowLock(windowMutex_);
        decoderState_ = TdtDecoderState::make(asr->decoderLayerCount());
        accumulatedTokens_.clear();
        std::lock_guard lock(mutex_);
        // Checked again under the lock, because another `startStreaming` may have started a task
        // after `joinFinishedTask` released it.
        if (taskRunning_) throw SlidingWindowAsrError::streamAlreadyExists(source);
        audioSource_ = source;
        failedWindowCount_ = 0;
        lastWindowError_.reset();
        taskRunning_ = true;
        // Started while both locks are held, so the task's first locking step waits until this
        // block ends. `taskRunning_` is already set, and the task clears it when it finishes.
        recognizerTask_ = std::jthread([this](std::stop_token stopToken) { recognitionLoop(stopToken); });
    }
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::recognitionLoop(std::stop_token stopToken) {
    logger_.info("Recognition task started, waiting for audio...");
    std::exception_ptr failure;
    bool completed = false;
    try {
        completed = receiveAndDecode(stopToken);
        // The flush runs only when reception ended normally.
        if (completed) flushRemaining(stopToken);
    } catch (...) {
        // Nothing in the pipeline is meant to throw; whatever does ends the task and reaches
        // `finish` instead of the whole process.
        failure = std::current_exception();
    }
    if (completed && !failure) logger_.info("Recognition task completed");
    std::lock_guard lock(mutex_);
    // `finish` rethrows the stored failure. `taskRunning_` is cleared last, under the lock, so a
    // new start sees the task as done only after its failure is recorded.
    taskFailure_ = failure;
    taskRunning_ = false;
}

// False when a cancellation cut a conversion short: the task then ends without its flush.
bool SlidingWindowAsrManager::receiveAndDecode(const std::stop_token& stopToken) {
    while (auto queued = input_.receive(stopToken)) {
        std::vector<float> samples;
        try {
            samples = audioConverter_.resampleBuffer(queued->buffer);
        } catch (...) {
            // A conversion failure after a stop request ends the task without a flush.
            if (stopToken.stop_requested()) return false;
            auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
            logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
            // `windowMutex_` is held because recovery may replace `decoderState_`.
            std::lock_guard windowLock(windowMutex_);
            attemptErrorRecovery(std::make_exception_ptr(wrapped));
            // The failed buffer is dropped and reception goes on.
            continue;
        }
        appendSamplesAndProcess(samples, queued->generation, stopToken);
    }
    // Also after a cancellation: its windows then end at their first model call, without effect.
    return true;
}

void SlidingWindowAsrManager::streamAudio(const audioio::PcmBuffer& buffer) {
    // Refused here, where the caller can act on it: the window loop only records its failures.
    requireFiniteSamples(buffer, SlidingWindowAsrError::invalidAudio);
    // `reset` increments the generation, so buffers queued before a reset carry an older number
    // than those sent after it.
    input_.send({audioGeneration_.load(), buffer});
}

SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
    UpdateStream stream;
    uint64_t streamNumber = 0;
    {
        std::lock_guard lock(mutex_);
        // Replaces any earlier sink without finishing it; a new number identifies the new stream.
        updateContinuation_ = stream;
        streamNumber = ++updateStreamNumber_;
    }
    // Clears the sink only while it is still this stream, so ending a replaced stream never cuts
    // off the live one. The hook names the stream by number: holding the stream itself would keep
    // it alive through its own hook.
    std::weak_ptr<SlidingWindowAsrManager> weakSelf = weak_from_this();
    stream.onTermination([weakSelf, streamNumber] {
        // `weak_from_this` yields an empty pointer when the manager is not owned by a shared_ptr,
        // and then the hook does nothing.
        auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->updateStreamNumber_ == streamNumber) self->updateContinuation_.reset();
    });
    return stream;
}

void SlidingWindowAsrManager::publish(SlidingWindowTranscriptionUpdate update) {
    std::optional<UpdateStream> sink;
    {
        std::lock_guard lock(mutex_);
        sink = updateContinuation_;
    }
    // Sent after the lock is released.
    if (sink) sink->send(std::move(update));
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    // Finishing rather than cancelling the input lets queued buffers still be decoded and the
    // flush run.
    input_.finish();
    std::jthread task;
    {
        std::lock_guard lock(mutex_);
        // Called from the task's own thread, the handle is left in place, because a thread joining
        // itself throws resource_deadlock_would_occur.
        if (recognizerTask_.get_id() != std::this_thread::get_id()) task = std::move(recognizerTask_);
    }
    if (task.joinable()) task.join();

    std::unique_lock windowLock(windowMutex_);
    std::unique_lock lock(mutex_);
    // `exchange` clears the failure, so a second `finish` does not rethrow it.
    if (auto failure = std::exchange(taskFailure_, nullptr)) {
        logger_.error("Recognition task failed: " + errorDescription(failure));
        std::rethrow_exception(failure);
    }
    // When no window succeeded but one failed (for example, three windows that all failed), the
    // last window error is thrown instead of returning empty text.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    std::string transcript;
    // Three sources are tried in order: window texts while boosting, decoded accumulated tokens,
    // then confirmed and volatile text joined.
    if (boosting_) {
        transcript = joinNonEmpty(windowTexts_);
    } else if (!accumulatedTokens_.empty() && asrManager_) {
        auto asr = asrManager_;
        // `mutex_` is released before the possibly slow conversion, while `windowMutex_` stays
        // held, so `accumulatedTokens_` cannot change.
        lock.unlock();
        transcript = asr->convertTokensToText(accumulatedTokens_);
    } else {
        transcript = joinNonEmpty({confirmedTranscript_, volatileTranscript_});
    }
    logger_.info("Final transcription: " + std::to_string(transcript.size()) + " characters");
    return transcript;
}

void SlidingWindowAsrManager::reset() {
    std::lock_guard windowLock(windowMutex_);
    // Done under `windowMutex_`, so no window is decoding while the generation, schedule and
    // decoder change.
    ++audioGeneration_;
    schedule_.reset();
    auto state = freshDecoderState();
    accumulatedTokens_.clear();
    // Without a recogniser, the old decoder state stays in place.
    if (state) decoderState_ = std::move(state);
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    windowTexts_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + audioSourceName(audioSource_));
}

void SlidingWindowAsrManager::cancel() {
    // Does not join the task. It only closes the input, asks the thread to stop and ends the
    // update stream.
    input_.finish();
    std::optional<UpdateStream> sink;
    {
        std::lock_guard lock(mutex_);
        // `request_stop` on a jthread without a thread has no effect.
        recognizerTask_.request_stop();
        sink = updateContinuation_;
    }
    if (sink) sink->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    // `cancel` runs first so the task is asked to stop before the recogniser is cleaned up.
    // Afterwards `startStreaming` throws notInitialized until models are loaded again.
    cancel();
    auto asr = recognizer();
    if (asr) asr->cleanup();
    {
        std::lock_guard lock(mutex_);
        asrManager_.reset();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + errorDescription(error));
    try {
        // The error is rethrown so that its type and kind can be inspected.
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& windowError) {
        using Kind = SlidingWindowAsrError::Kind;
        // Among the known kinds, only modelProcessingFailed resets the decoder; the rest only log.
        switch (windowError.kind) {
        case Kind::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
        case Kind::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
        case Kind::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
        case Kind::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            break;
        case Kind::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
        case Kind::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
        case Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        case Kind::invalidAudio: logger_.error("Invalid audio is refused before it is queued"); break;
        }
    } catch (...) {
        // Any error that is not a SlidingWindowAsrError resets the decoder.
        resetDecoderForRecovery();
    }
}

// Called by the recognition task, which holds `windowMutex_` while it decodes.
void SlidingWindowAsrManager::resetDecoderForRecovery() {
    auto state = freshDecoderState();
    // Without a recogniser, the current state is kept.
    if (!state) return;
    decoderState_ = std::move(state);
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace sonalith
