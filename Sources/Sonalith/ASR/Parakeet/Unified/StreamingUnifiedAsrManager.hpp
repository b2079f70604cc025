#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedLoadedModels.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

class StreamingCallbackQueue;
class UnifiedMelExtractor;
class UnifiedRnntDecoder;

// Live 16 kHz transcription with the Parakeet Unified 0.6B models, which keep no encoder cache:
// every step re-encodes a whole window of left context, a new chunk and a look-ahead (see
// UnifiedStreamingWindower) and decodes only the encoder frames no earlier window decoded, so
// each frame is decoded once and the latency is the chunk plus the look-ahead (`latencyMs`).
// Token times are 80 ms encoder frames since the last reset.
//
// Models live in "parakeet-unified-en-0.6b" of the models directory: the streaming encoder of
// the configuration's context suffix and precision, the prediction and joint networks and
// "vocab.json"; a folder missing any of them is completed through the model hub first.
//
// A window is all or nothing: one that fails (encoder, decoder or joint) changes no state, and
// the next processing call plans the same window again.
//
// Thread-safe: one mutex serialises the operations; the partial callback runs after the window
// is stored, with the mutex released.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
public:
    // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
    explicit StreamingUnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                                        UnifiedConfig config = {},
                                        UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~StreamingUnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (2080ms)" for the default configuration.
    std::string displayName() const override;
    ml::ModelConfiguration mlConfiguration() const;
    const UnifiedConfig& config() const { return config_; }

    // Loads the models from `folder`; a failed load keeps the models loaded before.
    void loadModels(const std::filesystem::path& folder);
    // `base` (default: the models directory) joined with "parakeet-unified-en-0.6b": loaded when
    // every file the load reads is there, else downloaded first. A configuration replaces the one
    // given at construction.
    void loadModels(const std::optional<std::filesystem::path>& base,
                    const std::optional<ml::ModelConfiguration>& configuration, ProgressHandler progressHandler = {});
    void loadModels() override;

    void appendAudio(const audioio::PcmBuffer& buffer) override;
    // Runs every window the received audio completes.
    void processBufferedAudio() override;
    // Runs the remaining windows and the final flush and returns the transcript. Later audio is
    // never processed until `reset`; a second finish returns the same text.
    std::string finish() override;
    std::string getPartialTranscript() const override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

    // The token timings since the last consume (or reset), handed over once.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    // Every token id since the last reset, and the windows run since then.
    std::vector<int64_t> accumulatedTokenIds() const;
    int processedChunks() const;

    // Starts a new stream at sample 0 on the loaded models; the callback stays.
    void reset() override;
    // Resets and drops the models.
    void cleanup() override;

private:

    void requireLoaded() const;
    void loadLocked(const std::filesystem::path& folder);
    std::string encoderFile() const;
    void runWindows(bool isFinal, StreamingCallbackQueue& pending);
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan, UnifiedStreamingWindower planned,
                       StreamingCallbackQueue& pending);
    std::vector<float> windowSamples(const UnifiedStreamingWindower::WindowPlan& plan) const;
    void appendEmissionText(int64_t token, int64_t frame, float prob);
    void trimBuffer();
    void resetLocked();

    mutable std::mutex mutex_;
    AppLogger logger_{"UnifiedStreaming"};
    UnifiedLoadedModels models_;
    std::unique_ptr<UnifiedMelExtractor> unifiedMel_;
    AudioConverter audioConverter_;
    UnifiedConfig config_;
    UnifiedEncoderPrecision encoderPrecision_;
    std::vector<float> samples_;
    int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    int processedChunks_ = 0;
    ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonalith
