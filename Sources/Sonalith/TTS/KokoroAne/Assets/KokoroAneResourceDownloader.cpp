/*
 * Fetches Kokoro assets into the cache only when they are missing. Each operation picks a base
 * folder, which is the given directory or "Models" under the synthesis cache root, and checks the
 * disk for the names it needs. Whole repository folders (variant models, shared G2P models) come
 * through ModelHub. Voice packs and Mandarin files come one at a time through fetchFile, and the
 * lexicon comes through an AssetDownloader descriptor. Required assets let exceptions escape,
 * while optional ones catch them, log, and return nothing; the only state is the logger and the
 * constant name tables.
 */
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include "Platform/Net/Url.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/Shared/VoiceName.hpp"

#include <array>
#include <utility>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Built on first call as a function-local static, so it never depends on the order in which
// globals of other translation units are initialised.
const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

// Every single-file fetch and the lexicon URL are resolved against this repository; kAssetsOrigin
// below is built from it during static initialisation, so it must stay declared first.
const std::string kRepository(KokoroAneConstants::g2pRemoteRepo);
const char* const kSharedFolder = "kokoro";

// An explicit directory is used as given and is not created here. Otherwise
// TtsCacheDirectory::ensure() supplies the root, and its errors pass to the caller; for example,
// with no directory the result is "<cache root>/Models".
fs::path baseFolder(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / KokoroAneResourceDownloader::modelsSubdirectory;
}

// Only existence is tested, not size or content. The error_code overload of fs::exists yields
// false on error, so an unreadable path counts as missing and leads to a download; an empty name
// set counts as complete.
bool hasAll(const fs::path& folder, const ModelNames::NameSet& names) {
    std::error_code ignored;
    for (const auto& name : names) {
        if (!fs::exists(folder / name, ignored)) return false;
    }
    return true;
}

// Truncating division: 1500 bytes logs "1" and anything under 1024 bytes logs "0".
std::string kibibytes(size_t bytes) { return std::to_string(bytes / 1024); }

// One GET of a file of the Kokoro repository into `destination`, written whole through a
// temporary file. Refused in offline mode like every other fetch. Returns the byte count.
size_t fetchFile(const std::string& remotePath, const std::string& description, const fs::path& destination,
                 const std::stop_token& stop = {}) {
    // The remote path is percent-encoded before it is placed in the URL, so each name must be
    // given raw, not pre-encoded.
    const std::string url = ModelRegistry::resolveModel(kRepository, net::percentEncodePath(remotePath));
    // The whole body is held in memory before the writer stores it; the stop token reaches only
    // the transfer, not the write.
    const std::string body = AssetDownloader::fetchData(url, description, HFClient::session(), logger(), stop);
    AssetDownloader::defaultDataWriter()(body, destination);
    return body.size();
}

std::string description(const std::exception& error) { return error.what(); }

using FilePair = std::pair<std::string_view, std::string_view>;  // local name, remote name

// Each pair is (local name, remote name); existence checks test the local name, and the remote
// name is fetched under g2pRemoteSubdir.
const std::array<FilePair, 2> kDictionaryFiles{{
    {KokoroAneConstants::g2pPinyinPhrasesFile, KokoroAneConstants::g2pPinyinPhrasesRemoteFile},
    {KokoroAneConstants::g2pPinyinSingleFile, KokoroAneConstants::g2pPinyinSingleRemoteFile},
}};
const std::array<FilePair, 3> kSegmenterFiles{{
    {KokoroAneConstants::jiebaHmmStartFile, KokoroAneConstants::jiebaHmmStartRemoteFile},
    {KokoroAneConstants::jiebaHmmTransFile, KokoroAneConstants::jiebaHmmTransRemoteFile},
    {KokoroAneConstants::jiebaHmmEmitFile, KokoroAneConstants::jiebaHmmEmitRemoteFile},
}};
const std::array<FilePair, 2> kPolyphoneFiles{{
    {KokoroAneConstants::g2pwVocabFile, KokoroAneConstants::g2pwVocabRemoteFile},
    {KokoroAneConstants::g2pwPolyphonicCharsFile, KokoroAneConstants::g2pwPolyphonicCharsRemoteFile},
}};

// Used only in log lines; the trailing "/..." is text, not a path that gets fetched.
const std::string kAssetsOrigin = kRepository + "/" + std::string(KokoroAneConstants::g2pRemoteSubdir) + "/...";

}  // namespace

// A cache hit needs every name that getRequiredModelNames lists for the repo and returns with no
// network use. On a miss, ModelHub downloads into `base`, and the returned repoFolder, computed
// beforehand, is not checked again afterwards.
fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                                   ProgressHandler progressHandler, std::stop_token stop) {
    const fs::path base = baseFolder(directory);
    const Repo repo = variant.repo();
    const fs::path repoFolder = base / repo.folderName();
    const std::string name(variant.rawValue());
    if (hasAll(repoFolder, ModelNames::getRequiredModelNames(repo, std::nullopt))) {
        logger().info("morvell Kokoro models (" + name + ") found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger().info("Downloading morvell Kokoro models (" + name + ") from HuggingFace...");
    ModelHub::download(repo, base, std::nullopt, {}, std::move(progressHandler), std::nullopt, stop);
    return repoFolder;
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& voice, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant, std::stop_token stop) {
    // An empty cleaned name is rejected before any path is built; for example "!!" cleans to
    // nothing and throws, while "af_bella!" becomes "af_bella".
    const std::string cleaned = cleanedVoiceName(voice);
    if (cleaned.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    // The same relative path serves both the local file and the remote file, so the local layout
    // mirrors the remote one. For example, "af_bella" with the voices subfolder gives
    // "voices/af_bella.bin" locally and "<subPath>/voices/af_bella.bin" remotely when the repo has
    // a sub-path.
    const std::string relative = (variant.useVoicesSubdir() ? "voices/" : "") + cleaned + ".bin";
    const fs::path file = repoDirectory / relative;
    std::error_code ignored;
    if (fs::exists(file, ignored)) return file;
    // This throwing overload lets a directory creation failure escape before any network use.
    fs::create_directories(file.parent_path());
    logger().info("Downloading voice pack '" + cleaned + "' (" + std::string(variant.rawValue()) + ") from HuggingFace...");
    const std::optional<std::string>& subPath = variant.repo().subPath();
    const std::string remotePath = subPath ? *subPath + "/" + relative : relative;
    const size_t bytes = fetchFile(remotePath, cleaned + " voice pack", file, stop);
    logger().info("Downloaded voice pack '" + cleaned + "' (" + kibibytes(bytes) + " KB)");
    return file;
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  ProgressHandler progressHandler, std::stop_token stop) {
    const fs::path base = baseFolder(directory);
    // Completeness is judged inside the shared "kokoro" folder, but ModelHub is given `base` with
    // the "g2p-only" selector, so it writes the shared folder itself.
    if (hasAll(base / kSharedFolder, ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    ModelHub::download(Repo::kokoro, base, std::string("g2p-only"), {}, std::move(progressHandler), std::nullopt, stop);
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    // The whole body sits inside the try, including base folder resolution and directory creation,
    // so any std::exception from those steps also ends as nothing plus a warning.
    try {
        const fs::path shared = baseFolder(directory) / kSharedFolder;
        fs::create_directories(shared);
        std::error_code ignored;
        // This early return skips URL resolution for a cached file; the descriptor also sets
        // skipIfExists, so AssetDownloader checks the file again itself.
        if (fs::exists(shared / LexiconAssetCache::fileName, ignored)) return shared;
        AssetDownloader::Descriptor descriptor{
            .description = LexiconAssetCache::fileName,
            .remoteURL = ModelRegistry::resolveModel(kRepository, LexiconAssetCache::fileName),
            .destinationURL = shared / LexiconAssetCache::fileName,
            .skipIfExists = true,
            .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
        };
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
        return shared;
    } catch (const std::exception& error) {
        logger().warning("English lexicon cache unavailable (" + description(error) +
                         ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

// A required asset, so there is no catch. The first failed fetch throws, later files are not
// tried, and earlier ones stay cached, so the next call fetches only what is still missing.
fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    fs::create_directories(folder);
    std::error_code ignored;
    for (const auto& [local, remote] : kDictionaryFiles) {
        if (fs::exists(folder / local, ignored)) continue;
        logger().info("Downloading Mandarin G2P asset '" + std::string(remote) + "' from " + kAssetsOrigin);
        const size_t bytes = fetchFile(std::string(KokoroAneConstants::g2pRemoteSubdir) + "/" + std::string(remote),
                                       "Mandarin G2P asset " + std::string(remote), folder / local);
        logger().info("Cached " + std::string(local) + " (" + kibibytes(bytes) + " KB)");
    }
    return folder;
}

// An optional asset: any failure returns nothing at once and leaves the remaining tables
// unfetched. Tables already cached stay, so a later call resumes from the first missing one.
std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    try {
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().warning("Could not create jieba HMM cache dir: " + description(error));
        return std::nullopt;
    }
    std::error_code ignored;
    for (const auto& [local, remote] : kSegmenterFiles) {
        if (fs::exists(folder / local, ignored)) continue;
        try {
            logger().info("Downloading jieba HMM asset '" + std::string(remote) + "' from " + kAssetsOrigin);
            const size_t bytes = fetchFile(std::string(KokoroAneConstants::g2pRemoteSubdir) + "/" + std::string(remote),
                                           "jieba HMM asset " + std::string(remote), folder / local);
            logger().info("Cached " + std::string(local) + " (" + kibibytes(bytes) + " KB)");
        } catch (const std::exception& error) {
            logger().warning("Jieba HMM asset '" + std::string(remote) + "' unavailable (" + description(error) +
                             "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

// Fetch failures here are logged at info level, not as warnings. The two text files are fetched
// before the bundle is checked, so a missing bundle still leaves them on disk.
std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pwSubdir;
    try {
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + description(error) + ")");
        return std::nullopt;
    }
    std::error_code ignored;
    for (const auto& [local, remote] : kPolyphoneFiles) {
        if (fs::exists(folder / local, ignored)) continue;
        try {
            const size_t bytes = fetchFile(std::string(KokoroAneConstants::g2pwRemoteSubdir) + "/" + std::string(remote),
                                           "Mandarin g2pW asset " + std::string(remote), folder / local);
            logger().info("Cached " + std::string(local) + " (" + kibibytes(bytes) + " KB)");
        } catch (const std::exception& error) {
            logger().info("g2pW asset '" + std::string(remote) + "' unavailable (" + description(error) + ")" +
                          " \u2014 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // The compiled bundle is only tested for existence; without it the folder is not returned even
    // though both text files are present.
    const fs::path bundle = folder / KokoroAneConstants::g2pwModelBundle;
    if (!fs::exists(bundle, ignored)) {
        logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

}  // namespace sonalith
