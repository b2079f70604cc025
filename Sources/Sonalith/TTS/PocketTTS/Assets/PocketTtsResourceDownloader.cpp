/*
 * Fetches Pocket TTS assets into the cache only when they are absent. ensureModels checks each
 * required entry of a language pack. A complete pack only gets its bos_before_voice.bin
 * backfilled. Otherwise ModelHub downloads the language subdirectory into a ".staging" folder
 * beside the root, moveIntoPlace merges it into the root, the staging folder is dropped and the
 * other precision's flowlm step file is deleted. ensureMimiEncoder takes the same staging route
 * for the encoder bundle, while ensureVoice and ensureBosBeforeVoice write single files through
 * fetchPackFile. Nothing is kept between calls; what is on disk is the only record.
 */
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The repository fetchPackFile resolves single files against; pack and encoder downloads go
// through Repo::pocketTts instead.
constexpr const char* repositoryId = "Quenwave/pocket-tts-coreml";
// Appended to a destination path to name its staging folder, so "<root>" is staged in
// "<root>.staging".
constexpr const char* stagingSuffix = ".staging";

// Built on first use and shared by every function here; function-local static initialisation runs
// once even with concurrent callers.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// Used only in log text, where any value other than fp16 prints as "int8".
const char* precisionName(PocketTtsPrecision precision) { return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8"; }

// symlink_status makes a symbolic link count as present even when its target is missing, and a
// status error counts as absent instead of throwing.
bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Moves what a finished fetch left in `staged` into `place`: entries missing there are renamed
// in whole; folders present on both sides are merged; whatever is already in place is kept.
void moveIntoPlace(const fs::path& staged, const fs::path& place) {
    fs::create_directories(place);
    for (const auto& entry : fs::directory_iterator(staged)) {
        const fs::path target = place / entry.path().filename();
        // When placeIfAbsent reports the entry placed, nothing more is done with it. Otherwise
        // only a folder meeting a folder is descended into, and any other clash leaves the staged
        // entry behind for the caller's remove_all.
        if (placeIfAbsent(entry.path(), target)) continue;
        if (entry.is_directory() && fs::is_directory(target)) moveIntoPlace(entry.path(), target);
    }
}

// The registry's copy of one pack file, written atomically; refused while offline.
size_t fetchPackFile(const std::string& repositoryPath, const std::string& label, const fs::path& destination,
                     std::stop_token stop) {
    // Resolves a repository-relative path such as "v2.1/<language>/constants_bin/alba.safetensors"
    // to the URL that is fetched.
    const std::string url = ModelRegistry::resolveModel(repositoryId, repositoryPath);
    logger().debug("Fetching " + label + " from " + url);
    // skipIfExists is false, so the file is fetched even when present; each caller tests presence
    // before calling.
    AssetDownloader::Descriptor descriptor{
        .description = label,
        .remoteURL = url,
        .destinationURL = destination,
        .skipIfExists = false,
        .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
    };
    AssetDownloader::ensure(descriptor, HFClient::session(), logger(), std::move(stop));
    // The size of what landed on disk, used only for the callers' log lines; file_size throws if
    // the file is not there.
    return static_cast<size_t>(fs::file_size(destination));
}

}  // namespace

fs::path PocketTtsResourceDownloader::packFolder(const std::optional<fs::path>& directory) {
    // With no caller folder, TtsCacheDirectory::ensure() supplies the base, so its errors can
    // surface from here.
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
    return base / "Models" / "pocket-tts";
}

bool PocketTtsResourceDownloader::shouldSkipAsset(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name == ".DS_Store" || name == "verify.wav" || name.ends_with(".mlpackage")) return true;
    if (path.find(".mlpackage/") != std::string::npos) return true;
    // Walks the path one '/'-separated segment at a time and skips the asset if any segment is
    // exactly "constants": "v2.1/en/constants/x" is skipped, "v2.1/en/constants_bin/x" is not. The
    // <= lets an empty last segment after a trailing '/' be tested; once no slash remains, start
    // becomes size + 1 and the loop ends.
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (path.compare(start, end - start, "constants") == 0 && end - start == 9) return true;
        start = end + 1;
    }
    return false;
}

fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                                   ProgressHandler progressHandler, std::stop_token stop) {
    const fs::path pack = packFolder(directory);
    const std::string raw(language.rawValue());
    const std::string subdirectory = language.repoSubdirectory();
    const fs::path languageRoot = pack / subdirectory;
    bool complete = true;
    for (const std::string& name : ModelNames::PocketTTS::requiredModels(precision, placement)) {
        // complete turns false at the first missing entry, after which && skips the remaining
        // checks.
        complete = complete && isPresent(languageRoot / name);
    }
    if (complete) {
        logger().info("PocketTTS " + raw + " (" + precisionName(precision) + ") models found in cache");
        // A cached pack may lack bos_before_voice.bin. The backfill is tried, but any
        // std::exception only logs, so the cached root is still returned.
        try {
            ensureBosBeforeVoice(language, languageRoot, stop);
        } catch (const std::exception& error) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " + printableText(error.what()) +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        return languageRoot;
    }
    logger().info("Downloading PocketTTS " + raw + " (" + precisionName(precision) +
                  ") language pack from HuggingFace (" + subdirectory + ")...");
    const fs::path staging = languageRoot.string() + stagingSuffix;
    // The files are taken from staging/<subdirectory>, the layout this call leaves, which is why
    // that inner folder is what gets merged.
    ModelHub::downloadSubdirectory(Repo::pocketTts, subdirectory, staging, std::move(progressHandler), &shouldSkipAsset,
                                   stop);
    moveIntoPlace(staging / subdirectory, languageRoot);
    std::error_code ignored;
    // Errors are ignored: leftovers in the staging folder do not change whether the pack counts as
    // present.
    fs::remove_all(staging, ignored);
    // Runs only after a download, not on the cached path, so a cache holding both precisions keeps
    // both until the pack is fetched again.
    removeUnusedFlowlmVariant(languageRoot, precision);
    // Only the aneState placement needs the state model, and its absence after the merge is raised
    // as an error, not left as an incomplete cache.
    if (placement == PocketTtsModelPlacement::aneState && !isPresent(languageRoot / "pocket_state.mlmodelc")) {
        throw PocketTTSError::stateModelMissing(languageRoot);
    }
    return languageRoot;
}

void PocketTtsResourceDownloader::removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    // Names the file of the opposite precision: keeping fp16 removes the int8 step model, and
    // keeping anything else removes the fp16 one.
    const std::string name(ModelNames::PocketTTS::flowlmStepFile(
        keeping == PocketTtsPrecision::fp16 ? PocketTtsPrecision::int8 : PocketTtsPrecision::fp16));
    if (!isPresent(languageRoot / name)) return;
    std::error_code error;
    // remove_all handles both a plain file and a compiled-model folder; a failure is only logged.
    fs::remove_all(languageRoot / name, error);
    if (error) {
        logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + error.message());
    } else {
        logger().info("Removed unused PocketTTS variant on disk: " + name);
    }
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory, std::stop_token stop) {
    const fs::path pack = packFolder(directory);
    const std::string name(ModelNames::PocketTTS::mimiEncoderFile);
    const fs::path encoder = pack / name;
    if (isPresent(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(pack);
    logger().info("Downloading Mimi encoder for voice cloning...");
    const fs::path staging = encoder.string() + stagingSuffix;
    // No progress handler or skip filter is passed; the encoder's files land under
    // staging/<encoder name>.
    ModelHub::downloadSubdirectory(Repo::pocketTts, name, staging, {}, {}, stop);
    std::error_code ignored;
    // A copy that another download put there meanwhile is kept.
    if (isPresent(staging / name)) placeIfAbsent(staging / name, encoder);
    fs::remove_all(staging, ignored);
    // Covers both a download that produced nothing and a placement that did not happen without
    // throwing.
    if (!isPresent(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voiceName, PocketTtsLanguage language,
                                                            const fs::path& languageRoot, std::stop_token stop) {
    const std::string label = PocketTtsConstantsLoader::voiceLabel(voiceName);
    // An empty label, for example from a name made only of punctuation, would name the file
    // ".safetensors", so it is refused before any disk or network access.
    if (label.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voiceName);
    const fs::path file = languageRoot / "constants_bin" / (label + ".safetensors");
    if (!isPresent(file)) {
        const std::string raw(language.rawValue());
        // The repository path mirrors the local layout under v2.1/<language> and uses the cleaned
        // label, not the raw name.
        const std::string path = "v2.1/" + raw + "/constants_bin/" + label + ".safetensors";
        logger().info("Downloading voice '" + label + "' for " + raw + " from HuggingFace (" + path + ")...");
        const size_t bytes = fetchPackFile(path, label + " voice prompt (" + raw + ")", file, std::move(stop));
        // Integer division, so a 1500-byte file logs as 1 KB.
        logger().info("Downloaded voice '" + label + "' (" + std::to_string(bytes / 1024) + " KB)");
    }
    // Loaded from disk in both cases; loadVoice derives the same label from voiceName again.
    return PocketTtsConstantsLoader::loadVoice(voiceName, languageRoot);
}

void PocketTtsResourceDownloader::ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot,
                                                       std::stop_token stop) {
    const fs::path file = languageRoot / "constants_bin" / "bos_before_voice.bin";
    if (isPresent(file)) return;
    // constants_bin may be missing in a pack cached without it, and the download writes into that
    // folder.
    fs::create_directories(file.parent_path());
    const std::string raw(language.rawValue());
    logger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
    const size_t bytes = fetchPackFile("v2.1/" + raw + "/constants_bin/bos_before_voice.bin",
                                       "bos_before_voice.bin (" + raw + ")", file, std::move(stop));
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

}  // namespace sonalith
