#pragma once

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioStream.hpp"
#include "Sonalith/Shared/CloseableChannel.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace sonalith {

class AsrManager;

// A streaming recogniser that needs no streaming model: live audio is decoded in overlapping
// windows of at most 15 s by the offline Parakeet recogniser (see SlidingWindowSchedule for the
// windows). Each window's text is reported as an update and moves through two transcripts: a
// window that meets the confirmation rule promotes the volatile text (the previous window's) to
// confirmed and becomes the new volatile text; any other window replaces the volatile text.
// With a custom vocabulary, windows about to be confirmed are rescored on the CTC model first.
//
// Usual order: optionally `configureVocabularyBoosting`; a `loadModels` form; `startStreaming`;
// `transcriptionUpdates` before the audio; any number of `streamAudio`; `finish` (or `cancel`);
// `cleanup`. One manager carries one stream of audio: once its input is finished it stays so.
//
// Threads: every operation may be called from any thread. `streamAudio` only queues a buffer;
// a recognition thread started by `startStreaming` converts and decodes the queued audio one
// window at a time, without holding the lock that readers of the transcripts take. `reset`
// waits for the window in flight. Window failures are counted and recovered from; only `finish`
// reports them, when not a single window succeeded.
//
// Made with std::make_shared, a manager's update streams clear their sink in it when they end.
class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using UpdateStream = CloseableChannel<SlidingWindowTranscriptionUpdate>;

    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    // The source of the last `startStreaming`; microphone before.
    AudioSource source() const;
    const SlidingWindowAsrConfig& config() const { return config_; }
    int processedChunks() const;
    int failedWindowCount() const;
    std::optional<SlidingWindowAsrError> lastWindowError() const;

    // Rescore windows about to be confirmed against `vocabulary` on the CTC models (whose
    // tokenizer is read from the variant's default folder). May be called before or while
    // streaming; a later call replaces the vocabulary. The tokenizer's loading error passes
    // through and leaves boosting as it was.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // Fetches (into `directory`, or the default folder) and loads the v3 model set with the int8
    // encoder, then installs it. Download and load errors pass through and change nothing.
    void loadModels(const std::optional<std::filesystem::path>& directory, ProgressHandler progressHandler = {});
    // Installs an already loaded set in a new transducer recogniser of this manager.
    void loadModels(const AsrModels& models);

    // Checks the settings (SlidingWindowAsrError::invalidConfiguration), the models
    // (ASRError::notInitialized) and that no recognition task runs
    // (SlidingWindowAsrError::streamAlreadyExists), then starts the recognition task.
    void startStreaming(AudioSource source = AudioSource::microphone);
    // Queues a buffer of any format; dropped once the input is finished.
    void streamAudio(const audioio::PcmBuffer& buffer);
    // A new update stream; earlier streams receive nothing more. Read it before streaming audio:
    // updates made while no stream exists are lost.
    UpdateStream transcriptionUpdates();

    // Ends the input, waits until every queued buffer is decoded and the rest flushed, and
    // returns the final transcript. Throws the last window's error when windows failed and none
    // succeeded.
    std::string finish();
    // Clears the transcripts, counters, audio and decoder state; the task, the input, the update
    // stream and the models stay. Audio streamed before the reset and not yet decoded is
    // dropped: the schedule restarts with the audio streamed after it.
    void reset();
    // Finishes the input, stops the recognition task (without waiting) and ends the update stream.
    void cancel();
    // `cancel`, then releases the transducer recogniser.
    void cleanup();

    // Encoder frame indices counted from a window's first sample, moved onto the stream's time
    // line: each index plus windowStartSample / 1280 (truncated).
    static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, int64_t windowStartSample);

private:
    struct WindowResult;
    struct VocabularyBoosting;

    void recognitionLoop(std::stop_token stopToken);
    bool receiveAndDecode(const std::stop_token& stopToken);
    // Samples of a buffer streamed before the last reset are dropped.
    void appendSamplesAndProcess(const std::vector<float>& samples, uint64_t generation, const std::stop_token& stopToken);
    void flushRemaining(const std::stop_token& stopToken);
    void processWindow(const SlidingWindowSchedule::Window& window, const std::stop_token& stopToken);
    std::optional<WindowResult> decodeWindow(AsrManager& asr, const SlidingWindowSchedule::Window& window,
                                             const std::stop_token& stopToken);
    void updateTranscriptionState(const std::string& text, float confidence, bool shouldConfirm, double contextSeconds);
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                              const std::vector<TokenTiming>& tokenTimings,
                                                                              const std::vector<float>& windowSamples);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    std::optional<TdtDecoderState> freshDecoderState() const;
    void publish(SlidingWindowTranscriptionUpdate update);
    std::shared_ptr<AsrManager> recognizer() const;
    bool boostingConfigured() const;
    void joinFinishedTask(AudioSource source);
    // The non-empty texts joined with one space.
    static std::string joinNonEmpty(const std::vector<std::string>& texts);

    const AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    // A queued buffer with the reset count at the time it was streamed.
    struct QueuedAudio {
        uint64_t generation = 0;
        audioio::PcmBuffer buffer;
    };
    const CloseableChannel<QueuedAudio> input_;
    // Counts resets; read by `streamAudio` without a lock, moved under `windowMutex_`.
    std::atomic<uint64_t> audioGeneration_{0};

    // Held by the recognition task for each batch of windows; `reset` takes it to wait for the
    // window in flight. Guards the schedule, the decoder state and the accumulated tokens.
    mutable std::mutex windowMutex_;
    SlidingWindowSchedule schedule_;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;

    // Guards everything below; never held while a model runs. Taken after `windowMutex_`.
    mutable std::mutex mutex_;
    std::optional<UpdateStream> updateContinuation_;
    uint64_t updateStreamNumber_ = 0;  // counts the streams handed out; names the current one
    std::shared_ptr<AsrManager> asrManager_;
    std::jthread recognizerTask_;
    bool taskRunning_ = false;
    std::exception_ptr taskFailure_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    // Every window's final text, in order, for the final transcript when boosting rescored some.
    std::vector<std::string> windowTexts_;
    int processedChunks_ = 0;
    int failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoosting> boosting_;
};

}  // namespace sonalith
