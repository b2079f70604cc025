#pragma once

#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsTypes.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace sonalith {

// Puts what Pocket TTS needs into the synthesis cache, from the repository
// "Quenwave/pocket-tts-coreml": a language pack (compiled models and "constants_bin"), single
// voices, the "bos_before_voice.bin" of packs cached before it existed, and the voice-cloning
// encoder. Layout below the base folder (the caller's, else the synthesis cache root):
// "Models/pocket-tts/v2.1/<language>" per pack and "Models/pocket-tts/mimi_encoderv2.mlmodelc".
//
// What exists is trusted; only what is missing is fetched. A pack or the encoder is fetched
// into a temporary folder beside its place and renamed into place only when complete, so an
// interrupted fetch never leaves something that counts as present (the next fetch resumes
// from the temporary folder). Single files are written through a temporary file. Every fetch
// is refused while the registry's offline switch is on. Stateless; the model store joins
// overlapping calls.
class PocketTtsResourceDownloader {
public:
    // The language root; downloads the pack unless every required entry of the placement and
    // precision is there. Throws ModelHub's and the cache root's errors, and
    // PocketTTSError::modelNotFound when the `aneState` pack lacks "pocket_state.mlmodelc".
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                              ProgressHandler progressHandler = {}, std::stop_token stop = {});

    // The encoder bundle. Throws PocketTTSError::downloadFailed("Failed to download Mimi encoder
    // model") when it is still missing after the fetch.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                                   std::stop_token stop = {});

    // The voice from "constants_bin/<label>.safetensors", fetched when missing. Throws
    // PocketTTSError::processingFailed("Invalid voice name: " + name) when nothing of the name
    // is left, AssetDownloader::Error for a refused fetch, and the loader's errors.
    static PocketTtsVoiceData ensureVoice(const std::string& voiceName, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot, std::stop_token stop = {});

    // True for repository paths a pack download leaves out: ".DS_Store", "verify.wav", model
    // packages and their files, and anything under a "constants" folder.
    static bool shouldSkipAsset(const std::string& path);

    // "Models/pocket-tts" below the base folder.
    static std::filesystem::path packFolder(const std::optional<std::filesystem::path>& directory);

private:
    static void ensureBosBeforeVoice(PocketTtsLanguage language, const std::filesystem::path& languageRoot,
                                     std::stop_token stop);
    static void removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot, PocketTtsPrecision keeping);
};

}  // namespace sonalith
