// Fetching a variant folder by language family and chunk length, and repairing a cached
// tokenizer that carries a stray "<blank>" entry.
#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataFit.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualImpl.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/NumberText.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"

#include <nlohmann/json.hpp>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

bool skipsPackages(const std::string& path) { return path.find(".mlpackage") != std::string::npos; }

bool present(const fs::path& folder, const std::string& stem) {
    return fs::exists(folder / (stem + ".mlmodelc")) || fs::exists(folder / (stem + ".mlpackage"));
}

// A fetch cut short may have written the metadata and little else; such a folder is fetched
// again (files already there are kept) instead of failing at every load.
bool holdsCompleteVariant(const fs::path& folder) {
    const bool decodePath = present(folder, "decoder_joint_argmax") || present(folder, "decoder_joint_noencproj") ||
                            present(folder, "decoder_joint") || (present(folder, "decoder") && present(folder, "joint"));
    return fs::exists(folder / "metadata.json") && fs::exists(folder / "tokenizer.json") && present(folder, "encoder") && decodePath;
}

void fetchVariant(const std::string& subPath, const fs::path& repositoryFolder, const ProgressHandler& progressHandler) {
    ModelHub::downloadSubdirectory(Repo::nemotronMultilingual, subPath, repositoryFolder, progressHandler, skipsPackages);
}

bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void putBack(const fs::path& backup, const fs::path& tokenizer) {
    try {
        placeIfAbsent(backup, tokenizer);
    } catch (const fs::filesystem_error&) {
        // The copy stays beside under its backup name; the next load finds the variant incomplete and fetches it.
    }
}

// The cached tokenizer is moved aside, never replaced, for the fetch to put the registry's copy in
// its place; the cached copy comes back when no fixed one arrived.
void repairTokenizer(const fs::path& variant, const std::string& subPath, const fs::path& repositoryFolder,
                     const ProgressHandler& progressHandler, const AppLogger& logger) {
    const fs::path tokenizer = variant / "tokenizer.json";
    const fs::path backup = variant / "tokenizer.json.corrupt";
    logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                   " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
    std::error_code ignored;
    fs::remove(backup, ignored);
    if (!placeIfAbsent(tokenizer, backup)) {
        logger.warning("Could not move tokenizer.json aside (" + backup.string() + " is in the way); keeping the cached copy");
        return;
    }
    try {
        fetchVariant(subPath, repositoryFolder, progressHandler);
    } catch (const std::exception& error) {
        // A tokenizer the fetch put in place before it failed is the registry's whole, fixed file.
        if (!isPresent(tokenizer)) {
            putBack(backup, tokenizer);
            logger.warning("Could not re-download tokenizer.json (" + printableText(error.what()) + "); keeping the cached copy");
            return;
        }
        logger.warning("Could not fetch the rest of " + subPath + " (" + printableText(error.what()) + ")");
    }
    fs::remove(backup, ignored);
    logger.info("Repaired tokenizer.json for " + subPath);
}

}  // namespace

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    const std::string lower = lowercased(languageCode);
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (lower.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                                  const std::optional<fs::path>& to, ProgressHandler progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const std::string family = languageDirectory(languageCode);
    const std::string subPath = family + "/" + std::to_string(chunkMs) + "ms";
    const fs::path root = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repositoryFolder = root / Repo(Repo::nemotronMultilingual).folderName();
    const fs::path variant = repositoryFolder / family / (std::to_string(chunkMs) + "ms");
    // Two calls for one variant (threads or processes) must not fetch, move or restore the same
    // tokenizer at once.
    const RepositoryLock lock(variant);
    if (holdsCompleteVariant(variant)) {
        if (tokenizerHasCorruptBlankEntry(variant / "tokenizer.json", variant / "metadata.json")) {
            repairTokenizer(variant, subPath, repositoryFolder, progressHandler, logger);
            return variant;
        }
        logger.info("Using cached multilingual variant at " + variant.string());
        return variant;
    }
    logger.info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
    fetchVariant(subPath, repositoryFolder, progressHandler);
    return variant;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<ml::ModelConfiguration>& configuration, ProgressHandler progressHandler) {
    const fs::path variant = downloadVariant(languageCode, chunkMs, to, std::move(progressHandler));
    return preloadShared(variant, configuration);
}

bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                            const fs::path& metadataPath) {
    int64_t blank = 0;
    try {
        // A blank the metadata places out of range says the metadata is wrong, not the tokenizer;
        // the load refuses it, naming the key, with the tokenizer left as it is.
        const auto config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
        requireMetadataSettingsInRange(config);
        blank = config.blankIdx;
    } catch (const std::exception&) {
        return false;
    }
    nlohmann::json json;
    try {
        json = readJsonFile(tokenizerPath);
    } catch (const std::exception&) {
        return false;
    }
    if (!json.is_object()) return false;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return false;
    }
    for (const auto& [key, value] : json.items()) {
        if (value.get<std::string>() != "<blank>") continue;
        const auto id = int64FromText(key);
        if (id && *id != blank) return true;
    }
    return false;
}

}  // namespace sonalith
