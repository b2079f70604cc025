#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsTypes.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace sonalith {

namespace ml {
class Model;
}

// Everything one Pocket TTS language pack runs on: the models of the placement, their
// key-value-cache names, the Mimi decoder's state pairing, the constants bundle, the voices
// fetched so far and, on request, the voice-cloning encoder. Nothing is ever unloaded.
//
// `loadIfNeeded` has the downloader put the pack in place, records the language root, then
// loads the models, discovers their names and reads the constants, and only then keeps them
// all together: a load that fails part-way keeps nothing but the language root, so the next
// call tries again. Overlapping loads join: a second caller waits for the load in flight and
// then finds the store loaded (likewise for the encoder and for voice fetches).
//
// Thread-safe. Loaded models are immutable and shared with every stream and session.
class PocketTtsModelStore {
public:
    // A consistent copy of the store's fields, taken under one lock.
    struct Contents {
        std::shared_ptr<const ml::Model> condStepModel;
        std::shared_ptr<const ml::Model> condPrefillModel;
        std::shared_ptr<const ml::Model> flowlmStepModel;
        std::shared_ptr<const ml::Model> flowDecoderModel;
        std::shared_ptr<const ml::Model> mimiDecoderModel;
        std::optional<PocketTtsStateModels> stateModels;
        std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiDecoderKeys;
        std::optional<std::filesystem::path> languageRootDirectory;
    };

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement);
    ~PocketTtsModelStore();

    // Returns at once when a conditioning model or the state models are loaded. Passes the
    // downloader's, the model runtime's, discovery's and the constants loader's errors on.
    void loadIfNeeded(std::stop_token stop = {});

    Contents contents() const;

    // Each throws PocketTTSError::modelNotFound("PocketTTS ... not loaded") when empty.
    PocketTtsStateModels stateModels() const;
    std::shared_ptr<const ml::Model> condStep() const;
    std::shared_ptr<const ml::Model> condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    std::shared_ptr<const ml::Model> flowlmStep() const;
    std::shared_ptr<const ml::Model> flowDecoder() const;
    std::shared_ptr<const ml::Model> mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repoDir() const;

    // The voice named so (cached under the caller's name), fetched and read on first use.
    // Throws modelNotFound("PocketTTS repository not loaded") before the language root is known.
    PocketTtsVoiceData voiceData(const std::string& voice, std::stop_token stop = {});

    void loadMimiEncoderIfNeeded(std::stop_token stop = {});
    // Throws modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.").
    std::shared_ptr<const ml::Model> mimiEncoder() const;
    // False before the language root is known; then whether the encoder is on disk.
    bool isMimiEncoderAvailable() const;
    // A voice from a recording (any audio file, or 24 kHz mono samples); not cached.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(std::span<const float> samples) const;

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    Contents loadCachePipeline(const std::filesystem::path& languageRoot) const;
    Contents loadStatePipeline(const std::filesystem::path& languageRoot) const;

    const AppLogger logger_{"com.sonalith.tts", "PocketTtsModelStore"};
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;

    std::mutex loadMutex_;     // held for a whole pack load, so overlapping loads join
    std::mutex encoderMutex_;  // likewise for the encoder
    std::mutex voiceMutex_;    // likewise for voice fetches
    mutable std::mutex mutex_;
    Contents contents_;
    std::shared_ptr<const ml::Model> mimiEncoderModel_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
};

}  // namespace sonalith
