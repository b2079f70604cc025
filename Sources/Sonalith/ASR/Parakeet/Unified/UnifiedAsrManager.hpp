#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedLoadedModels.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonalith {

class UnifiedMelExtractor;

// Recordings of any length through the offline Parakeet Unified 0.6B encoder: windows of about
// 15 s overlapping by 2 s (UnifiedBatchLayout), each decoded on its own from a blank decoder
// state, joined where they overlap by the chunk merger of the offline recogniser.
//
// Through the streaming interface it is a batch engine: `appendAudio` only collects audio and
// `finish` transcribes everything collected since the last successful finish (or reset).
//
// Models live in "parakeet-unified-en-0.6b" of the models directory: the offline encoder of the
// precision, the prediction and joint networks and "vocab.json"; a folder missing any of them
// is completed through the model hub first.
//
// Thread-safe: one mutex serialises the operations, so audio appended while a finish runs
// waits for it and belongs to the next finish. A failed finish keeps the collected audio.
class UnifiedAsrManager final : public StreamingAsrManager {
public:
    explicit UnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration = std::nullopt,
                               UnifiedConfig config = {},
                               UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~UnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (offline 15s batch)".
    std::string displayName() const override;
    ml::ModelConfiguration mlConfiguration() const;
    const UnifiedBatchLayout& layout() const { return layout_; }

    void loadModels(const std::filesystem::path& folder);
    void loadModels(const std::optional<std::filesystem::path>& base,
                    const std::optional<ml::ModelConfiguration>& configuration, ProgressHandler progressHandler = {});
    void loadModels() override;

    // The text of 16 kHz mono samples. Throws ASRError::notInitialized before a load, and the
    // models' errors; a failing window fails the whole call.
    std::string transcribe(std::span<const float> samples);
    std::string transcribe(const audioio::PcmBuffer& buffer);

    void appendAudio(const audioio::PcmBuffer& buffer) override;
    // Nothing to do: the audio waits for `finish`.
    void processBufferedAudio() override {}
    std::string finish() override;
    // The text of the last successful finish (empty before one and after a reset).
    std::string getPartialTranscript() const override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    void reset() override;
    void cleanup() override;

private:
    void loadLocked(const std::filesystem::path& folder);
    std::string encoderFile() const;
    std::string transcribeLocked(std::span<const float> samples);
    std::vector<UnifiedRnntDecoder::Emission> decodeWindow(std::span<const float> samples, int64_t start, int64_t end);
    void resetLocked();

    mutable std::mutex mutex_;
    AppLogger logger_{"UnifiedOffline"};
    UnifiedLoadedModels models_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::unique_ptr<UnifiedMelExtractor> unifiedMel_;
    std::unordered_map<int, std::string> vocabulary_;
    AudioConverter audioConverter_;
    UnifiedConfig config_;
    UnifiedEncoderPrecision encoderPrecision_;
    UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonalith
