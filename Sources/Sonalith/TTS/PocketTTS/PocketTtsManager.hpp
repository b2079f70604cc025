#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsTypes.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

class PocketTtsModelStore;
class PocketTtsSession;

struct PocketTtsManagerOptions {
    std::string defaultVoice{PocketTtsConstants::defaultVoice};
    std::optional<std::filesystem::path> directory;  // base folder; else the synthesis cache root
    PocketTtsPrecision precision = PocketTtsPrecision::fp16;
    PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu;
};

// Pocket TTS: text in a chosen voice as WAV bytes, a file, a stream of 1920-sample frames
// (24 kHz) or a long-lived session; voices cloned from a recording, saved and loaded.
//
// One manager per language pack. `initialize` fetches the pack when it is missing and loads
// it; until then (and after `cleanup`) every synthesis and session operation throws
// PocketTTSError::modelNotFound("PocketTTS model not initialized"). The voice operations work
// in any state (cloning fetches and loads its encoder itself). The one-shot and streaming
// operations draw a fresh random seed per call; only sessions take the caller's seed. The
// one-shot and streaming operations refuse a text of nothing but white space with
// PocketTTSError::processingFailed("(empty input)"); a session passes over such a text.
//
// Thread-safe; several syntheses may run at once and share the loaded models. Streams and
// sessions already handed out keep working after `cleanup`. Other failures are the store's,
// the downloader's and the synthesizer's, passed on unchanged.
class PocketTtsManager {
public:
    using Options = PocketTtsManagerOptions;

    explicit PocketTtsManager(PocketTtsLanguage language = PocketTtsLanguage::english, Options options = {});
    ~PocketTtsManager();

    bool isAvailable() const;
    void initialize(std::stop_token stop = {});
    // Marks the manager not ready; the store keeps its models, so `initialize` is quick again.
    void cleanup();
    void setDefaultVoice(std::string voice);
    PocketTtsLanguage language() const { return language_; }

    std::vector<uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                    int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::vector<uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                    int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        std::string_view text, const std::optional<std::string>& voice = std::nullopt,
        float temperature = PocketTtsConstants::temperature, bool deEss = true,
        int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                             float temperature = PocketTtsConstants::temperature,
                                             int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                             float temperature = PocketTtsConstants::temperature,
                                             int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<uint64_t> seed = std::nullopt);
    // Writes the WAV through a temporary file renamed over `outputPath`, so a failed call leaves
    // an existing file as it was.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputPath,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    // False before the first `initialize` has found the pack; then whether the encoder is on disk.
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples24kHzMono);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

    const std::shared_ptr<PocketTtsModelStore>& modelStore() const { return modelStore_; }

private:
    // The voice to use, after the readiness check.
    std::string readyVoice(const std::optional<std::string>& voice) const;
    void requireReady() const;

    const AppLogger logger_{"PocketTtsManager"};
    const std::shared_ptr<PocketTtsModelStore> modelStore_;
    const PocketTtsLanguage language_;

    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonalith
