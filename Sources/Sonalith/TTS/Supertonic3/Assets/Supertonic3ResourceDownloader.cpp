/*
 * Puts Supertonic-3 assets on disk. Both entry points resolve a base folder and the repo's folder
 * inside it. The base is the caller's directory, or else the synthesis cache's models folder,
 * created when missing. Each looks for the wanted files first and calls ModelHub only for what is
 * missing, turning any ModelHub exception into Supertonic3Error::downloadFailed. `loadVoiceStyle`
 * passes the fetched voice file to the style loader.
 */
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace sonalith::Supertonic3ResourceDownloader {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

fs::path baseFolder(const std::optional<fs::path>& directory) {
    // TtsCacheDirectory::ensureModels runs only when no directory is given.
    return directory ? *directory : TtsCacheDirectory::ensureModels();
}

fs::path modelFolder(const fs::path& base) { return base / Repo(Repo::supertonic3).folderName(); }

// Errors from `exists` are swallowed, so an unreadable path counts as missing and leads to a
// download rather than an exception; an empty name set counts as complete.
bool hasAll(const fs::path& folder, const ModelNames::NameSet& names) {
    std::error_code ignored;
    for (const auto& name : names) {
        if (!fs::exists(folder / name, ignored)) return false;
    }
    return true;
}

}  // namespace

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      ProgressHandler progressHandler) {
    const fs::path base = baseFolder(directory);
    const fs::path folder = modelFolder(base);
    if (hasAll(folder, ModelNames::Supertonic3::requiredFiles(veVariant))) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The whole variant is fetched into `base`, not into `folder`.
        ModelHub::download(Repo::supertonic3, base, veVariant, {}, std::move(progressHandler));
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return folder;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            ProgressHandler progressHandler) {
    const fs::path folder = modelFolder(baseFolder(directory));
    const std::string relative = voice.fileName();
    const std::string raw(voice.rawValue());
    const fs::path file = folder / relative;
    std::error_code ignored;
    if (fs::exists(file, ignored)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    try {
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, std::move(progressHandler),
                                       [&relative](const std::string& path) { return path != relative; });
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + error.what());
    }
    // A fetch that ends without error can still leave nothing at `file`, so presence is checked
    // again.
    if (!fs::exists(file, ignored)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     ProgressHandler progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, std::move(progressHandler)));
}

}  // namespace sonalith::Supertonic3ResourceDownloader
