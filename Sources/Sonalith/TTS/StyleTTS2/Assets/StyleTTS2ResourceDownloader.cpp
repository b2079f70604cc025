/*
 * Makes sure the StyleTTS2 and kokoro asset files exist under a models root before anything loads
 * them, and fetches only when a required name is absent. Each public function resolves the root
 * (the given directory, else the cache's models folder) and checks names with missingNames. When
 * something is missing it calls ModelHub or AssetDownloader and wraps any exception as
 * StyleTTS2Error::downloadFailed. Presence is judged by file name alone. No state is kept between
 * calls except the logger, which is built on first use.
 */
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <string>
#include <vector>

namespace sonalith::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

fs::path defaultCacheRoot() { return TtsCacheDirectory::ensureModels(); }

fs::path rootOf(const std::optional<fs::path>& directory) { return directory ? *directory : defaultCacheRoot(); }

// Passing an error_code makes exists return false instead of throwing, so a path that cannot be
// inspected counts as missing and triggers a fetch.
std::vector<std::string> missingNames(const fs::path& folder, const ModelNames::NameSet& names) {
    std::vector<std::string> missing;
    std::error_code ignored;
    for (const auto& name : names) {
        if (!fs::exists(folder / name, ignored)) missing.push_back(name);
    }
    return missing;
}

}  // namespace

fs::path ensureDefaultModels(const std::optional<fs::path>& directory, ProgressHandler progressHandler) {
    const fs::path root = rootOf(directory);
    const fs::path folder = root / Repo(Repo::styletts2).folderName();
    // One missing required name is enough to download the whole repository into root; the folder
    // path is then returned without checking the names again.
    if (missingNames(folder, ModelNames::StyleTTS2::requiredModels()).empty()) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, std::move(progressHandler));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(error.what());
    }
    return folder;
}

// The bucket's bundles come through the repository download (its sub-folder, and a bundle
// renamed into place only once whole), not a listing of the bare bundle name.
void ensureBucket(int t, const fs::path& modelFolder) {
    const ModelNames::NameSet names = ModelNames::StyleTTS2::bucketModels(t);
    // An empty name set is taken to mean that t is not a bucket size; it is reported before any
    // disk or network access.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const std::vector<std::string> missing = missingNames(modelFolder, names);
    if (missing.empty()) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing.size()) +
                  " bundles)");
    try {
        // Handing ModelHub the parent of modelFolder matches ensureDefaultModels, which passes the
        // root above the repository folder. The variant is "t" plus the size, e.g. "t128".
        ModelHub::download(Repo::styletts2, modelFolder.parent_path(), "t" + std::to_string(t));
    } catch (const std::exception& error) {
        // Checking again after the failure names a bundle that is really still absent; if all of
        // them arrived anyway, the first one originally missing is named.
        const std::vector<std::string> stillMissing = missingNames(modelFolder, names);
        const std::string name = stillMissing.empty() ? missing.front() : stillMissing.front();
        throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " bundle " + name + " \u2014 " +
                                             error.what());
    }
}

fs::path ensureLexiconCache(const std::optional<fs::path>& directory) {
    // Creates the destination folder before the existence check, so the downloader always has a
    // directory to write into.
    const fs::path folder = rootOf(directory) / "kokoro";
    fs::create_directories(folder);
    const fs::path file = folder / LexiconAssetCache::fileName;
    std::error_code ignored;
    // The file's existence alone ends the call; its contents are never checked.
    if (fs::exists(file, ignored)) return folder;
    const std::string name = LexiconAssetCache::fileName;
    try {
        // The remote path is resolved from the kokoro repository's remote path plus the file name;
        // skipIfExists repeats the existence check inside the downloader.
        const AssetDownloader::Descriptor descriptor{
            .description = name,
            .remoteURL = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), name),
            .destinationURL = file,
            .skipIfExists = true,
            .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
        };
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(name + ": " + error.what());
    }
    return folder;
}

fs::path ensureG2PAssets(const std::optional<fs::path>& directory, ProgressHandler progressHandler) {
    const fs::path root = rootOf(directory);
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    // Unlike ensureDefaultModels, a cache hit is not logged. A miss fetches only the "g2p-only"
    // variant of the kokoro repository into root.
    if (missingNames(folder, ModelNames::G2P::requiredModels()).empty()) return folder;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    try {
        ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, std::move(progressHandler));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
    }
    return folder;
}

}  // namespace sonalith::StyleTTS2ResourceDownloader
