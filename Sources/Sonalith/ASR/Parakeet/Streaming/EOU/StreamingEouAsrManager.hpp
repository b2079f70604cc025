#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonalith::ml {
class Model;
}

namespace sonalith {

class RnntDecoder;
class StreamingCallbackQueue;
class Tokenizer;

// Streaming recogniser of the small cache-aware end-of-utterance transducer (Parakeet EOU 120M):
// besides text it tells when the speaker has finished an utterance.
//
// Audio is cut into overlapping windows of `chunkSize` (2,560, 10,080 or 20,480 samples,
// advancing by 1,280, 5,120 or 20,480); each window's log-mel features run through the
// streaming encoder with its carried caches, and its new encoder frames through the RNNT
// decoder. The transcript grows through the partial callback; an end of utterance is confirmed,
// once until `reset`, when windows that end in the end-of-utterance token without speech have
// covered `eouDebounceMs` of audio.
//
// Models live in the models directory under "parakeet-eou-streaming" followed by the
// repository's folder ("parakeet-eou-streaming/160ms", ...), so the family folder appears
// twice. "SONA_EOU_FUSED" set to exactly "1" at load picks the fused decoder when its bundle is
// present.
//
// A window is all or nothing: when it fails (encoder, missing output, decoder) the caches,
// decoder state, tokens and counters stay as they were and the window stays first in the
// pending audio, so a retry gives the result an unfailed run would have given.
//
// Thread-safe: one mutex serialises the operations. Callbacks run on the processing thread
// after the operation's windows are stored, with the mutex released.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    using TextCallback = std::function<void(const std::string& transcript)>;

    // Throws `ASRError::processingFailed` for a negative debounce.
    StreamingEouAsrManager(ml::ModelConfiguration configuration, StreamingChunkSize chunkSize, int eouDebounceMs = 1280,
                           bool debugFeatures = false);
    ~StreamingEouAsrManager() override;

    // Application data/Sonalith/Models/parakeet-eou-streaming.
    static std::filesystem::path defaultCacheDirectory();

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    ml::ModelConfiguration configuration() const;
    bool eouDetected() const;
    int eouDebounceMs() const;
    // Takes effect at the next window. Throws `ASRError::processingFailed` for a negative value.
    void setEouDebounceMs(int milliseconds);

    // "Parakeet EOU 120M (160ms)", "(630ms)", "(1280ms)".
    std::string displayName() const override;

    // Called once with the transcript when an end of utterance is confirmed.
    void setEouCallback(TextCallback callback);
    void setPartialCallback(TextCallback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

    std::vector<int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<int64_t> getEouTimestampsMs() const override;
    std::string getPartialTranscript() const override;

    // Loads the bundles and "vocab.json" of one model folder and resets the stream. Throws the
    // model runtime's and the tokenizer's errors; until a load succeeds no window runs.
    void loadModels(const std::filesystem::path& modelFolder);
    // Root (default `defaultCacheDirectory()`) joined with the repository's folder: loaded when
    // every required file is there, else downloaded through the model hub into the root first.
    void loadModels(const std::optional<std::filesystem::path>& root,
                    const std::optional<ml::ModelConfiguration>& configuration, ProgressHandler progressHandler = {});
    void loadModels() override;

    void appendAudio(const audioio::PcmBuffer& buffer) override;
    // Appends, then processes every full window; always returns "" (text arrives through the
    // callbacks and `getPartialTranscript`).
    std::string process(const audioio::PcmBuffer& buffer);
    void processBufferedAudio() override;
    // Processes every full window, then the rest zero-padded until every sample has been
    // decoded, and returns the transcript since the last reset or finish (empty without a
    // tokenizer). Keeps the stream going: caches, decoder state and counters carry on.
    std::string finish() override;
    void reset() override;
    void cleanup() override;

    // Appends `seconds` × 16,000 zero samples (truncated). Throws `ASRError::processingFailed`
    // for a negative, infinite or not-a-number duration or one over an hour, appending nothing.
    void injectSilence(double seconds);
    // Writes {"mel_features": [...], "count": n} (pretty-printed) of every processed window's
    // features when debug features are on (an empty array otherwise).
    void saveDebugFeatures(const std::filesystem::path& path) const;

private:
    struct EncoderCaches {
        ml::MultiArray preCache;
        ml::MultiArray channel;
        ml::MultiArray time;
        ml::MultiArray channelLen;
    };
    struct WindowResult;

    void loadModelsLocked(const std::filesystem::path& modelFolder);
    void resetStates();
    void resetLocked();
    void runWindowLoop(StreamingCallbackQueue& pending);
    void runTailWindows(StreamingCallbackQueue& pending);
    void processChunkAndDecode(std::span<const float> window, StreamingCallbackQueue& pending);
    WindowResult runWindowModels(std::span<const float> window);
    void commitWindow(WindowResult&& result, StreamingCallbackQueue& pending);
    void updateDebounce(bool eouDetected, bool hasTokens, StreamingCallbackQueue& pending);
    void dropFront(size_t samples);

    mutable std::mutex mutex_;
    AppLogger logger_{"StreamingEOU"};
    int processedChunks_ = 0;
    std::shared_ptr<const ml::Model> streamingEncoder_;
    std::shared_ptr<const ml::Model> decoder_;
    std::shared_ptr<const ml::Model> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    AudioConverter audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    const StreamingChunkSize chunkSize_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    std::vector<int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
    int eouDebounceMs_;
    std::optional<int64_t> eouFirstDetectedAt_;
    int64_t totalSamplesProcessed_ = 0;
    ml::ModelConfiguration configuration_;
    const bool debugFeatures_;
    std::vector<float> debugFeatureBuffer_;
    std::optional<EncoderCaches> caches_;
};

}  // namespace sonalith
