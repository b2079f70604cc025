#pragma once

#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace sonalith {

// Puts the Kokoro synthesiser's files into the synthesis cache before anything reads them:
// a variant's stage models and vocabulary, single voice packs, the shared English G2P models,
// the English lexicon and the Mandarin front-end assets.
//
// Every operation looks at the disk first and fetches only what is missing; a file that exists
// is trusted as it is. Stage models and the G2P models come as whole repository folders through
// ModelHub (whose bundles appear only once complete); everything else is fetched file by file
// and written through a temporary file, so no reader ever sees half a file. Every fetch is
// refused while the registry's offline switch is on. Required assets fail the operation;
// optional ones (English lexicon, segmenter tables, polyphone model) make it return nothing
// after a log line. Stateless; operations may run at the same time from any thread.
//
// `directory` is the base folder: when absent, "Models" inside the synthesis cache root.
class KokoroAneResourceDownloader {
public:
    static constexpr const char* modelsSubdirectory = "Models";

    // The variant's repository folder, downloaded as a whole unless every name of its
    // completeness set is there. Passes ModelHub's and the cache root's errors on.
    static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                              const std::optional<std::filesystem::path>& directory,
                                              ProgressHandler progressHandler = {}, std::stop_token stop = {});

    // The voice pack file of `voice` (cleaned to its letters, digits and "_"), fetched when
    // missing. Throws KokoroAneError::downloadFailed("Invalid voice name: " + voice) when
    // nothing is left of the name, AssetDownloader::Error for a status outside 200-299, and
    // the file system's and transfer's errors.
    static std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                                 KokoroAneVariant variant, std::stop_token stop = {});

    // The shared "kokoro" folder with "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc" and
    // "g2p_vocab.json", downloaded when one is missing.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                ProgressHandler progressHandler = {}, std::stop_token stop = {});

    // The "kokoro" folder once it holds "us_lexicon_cache.json"; nothing (after a warning)
    // when the file cannot be had. Never throws.
    static std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory);

    // The "g2p" folder of the Mandarin repository folder with both pinyin dictionaries in it.
    // A file fetched before a failure stays.
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory);
    // The "g2p" folder with the three segmenter tables, or nothing (logged). Never throws.
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
    // The "g2pw" folder with its two text files and the compiled polyphone model, or nothing
    // (logged). The model itself comes with the repository and is never fetched here.
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
};

}  // namespace sonalith
