/*
 * Checks and prepares model folders on disk: which named entries are missing, whether a compiled
 * bundle has its marker file, and how to create a folder below the models root without following
 * links. purgeCorruptedCache removes a damaged repository folder. A link in the folder's place is
 * dropped at once, while a real folder is deleted only under its RepositoryLock, after the
 * caller's check confirms it is still damaged. ModelCacheError carries a Kind and the path its
 * message is about.
 */
#include "Sonalith/Shared/Download/ModelCache.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The part of `path` below `root`, when `path` lies strictly inside it.
std::optional<fs::path> relativeInside(const fs::path& path, const fs::path& root) {
    // Both paths are normalized lexically, without touching the disk. For root "/m", "/m/x/y"
    // gives "x/y", while "/m" gives "." and "/n" gives "../n", both refused, so only paths
    // strictly below the root yield a value.
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative == "." || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
    return relative;
}

}  // namespace

ModelCacheError::ModelCacheError(Kind kind, fs::path path, const std::string& message)
    : SonalithError(message), kind(kind), path(std::move(path)) {}

ModelCacheError ModelCacheError::fileNoSuchFile(fs::path path, const std::string& message) {
    return ModelCacheError(Kind::fileNoSuchFile, std::move(path), message);
}

ModelCacheError ModelCacheError::fileReadCorruptFile(fs::path path, const std::string& message) {
    return ModelCacheError(Kind::fileReadCorruptFile, std::move(path), message);
}

ModelCacheError ModelCacheError::symbolicLink(fs::path path) {
    const std::string message = "Refusing to follow a symbolic link in the models directory: " + path.string();
    return ModelCacheError(Kind::symbolicLink, std::move(path), message);
}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const std::string& name : models) {
        std::error_code error;
        // The error overload returns false on any failure, such as denied access, so such a name
        // counts as missing instead of throwing.
        if (!fs::exists(folder / name, error)) missing.push_back(name);
    }
    return missing;  // a std::set iterates in ascending order
}

void ModelCache::validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
    std::error_code error;
    // status follows links, and on a failure other than not-found it yields an unknown type that
    // exists() treats as absent, so an unreadable path is reported as fileNoSuchFile.
    const fs::file_status status = fs::status(bundle, error);
    if (!fs::exists(status)) throw ModelCacheError::fileNoSuchFile(bundle, "Model file not found: " + name);
    if (!fs::is_directory(status)) {
        throw ModelCacheError::fileReadCorruptFile(bundle, "Model path is not a directory: " + name);
    }
    const fs::path marker = bundle / "coremldata.bin";
    // Only the marker's presence is checked, not its contents; an error while checking counts as
    // absent.
    if (!fs::exists(marker, error)) {
        // The name is made printable for the log line but is kept as given in the thrown message.
        downloadLogger().error("Missing coremldata.bin in " + printableText(name));
        throw ModelCacheError::fileReadCorruptFile(marker, "Missing coremldata.bin in model: " + name);
    }
}

void ModelCache::createDirectoryRobustly(const fs::path& folder, const fs::path& modelsRoot) {
    const auto relative = relativeInside(folder, modelsRoot);
    // A folder outside the models root, or the root itself, is created plainly, with no link or
    // file checks.
    if (!relative) {
        fs::create_directories(folder);
        return;
    }
    // The root and everything above it are created without checks, so links at or above the root
    // are followed.
    fs::create_directories(modelsRoot);
    // Walks one component at a time from the normalized root and checks each level before creating
    // anything below it; for "root/a/b" it handles "root/a" and then "root/a/b".
    fs::path prefix = modelsRoot.lexically_normal();
    for (const fs::path& component : *relative) {
        prefix /= component;
        // symlink_status does not follow links, so a link is seen as itself and refused before
        // create_directory could write through it; these throwing overloads report any failure as
        // filesystem_error.
        const fs::file_status status = fs::symlink_status(prefix);
        if (fs::is_symlink(status)) throw ModelCacheError::symbolicLink(prefix);
        if (fs::is_directory(status)) continue;
        // Any other existing entry, such as a regular file, is removed so a folder can take its
        // place.
        if (fs::exists(status)) {
            downloadLogger().warning("Removing file blocking directory creation: " + printableText(prefix.string()));
            fs::remove(prefix);
        }
        fs::create_directory(prefix);
    }
}

bool ModelCache::purgeCorruptedCache(const fs::path& folder, const std::function<bool()>& isStillCorrupted,
                                     std::stop_token stop) {
    std::error_code error;
    // "models/repo/" names what the link "models/repo" leads to; the purge is about the entry.
    const fs::path entry = folder.has_filename() ? folder : folder.parent_path();
    const fs::file_status status = fs::symlink_status(entry, error);
    // A missing entry, or one whose status cannot be read, leaves nothing to purge and returns
    // false.
    if (!fs::exists(status)) return false;
    if (fs::is_symlink(status)) {
        // Locks belong to folders themselves, never to a link, so no download holds this one;
        // dropping it deletes nothing of what it leads to.
        if (fs::remove(entry, error)) {
            downloadLogger().info("Removed the link at " + printableText(entry.string()) + " in place of a corrupted cache");
            return true;
        }
        downloadLogger().warning("Failed to remove the link at " + printableText(entry.string()) + ": " + error.message());
        return false;
    }
    // Deleting the folder outside its lock would pull it from under a download that holds it.
    const RepositoryLock lock(folder, stop);
    if (!isStillCorrupted()) {
        downloadLogger().info("Cache at " + printableText(folder.string()) + " was repaired meanwhile; keeping it");
        return false;
    }
    // The error-code overload reports failure through error instead of throwing, so every return
    // below releases the lock through its destructor.
    fs::remove_all(folder, error);
    if (!error) {
        downloadLogger().info("Successfully deleted corrupted cache at " + printableText(folder.string()));
        return true;
    }
    // An entry that vanished during the deletion counts as success, since nothing of the folder
    // was meant to remain.
    if (error == std::errc::no_such_file_or_directory) return true;
    downloadLogger().warning("Failed to delete cache: " + error.message());
    // A false return leaves the folder in place; the message only says a later download is
    // expected to write over it.
    downloadLogger().info("Will attempt to overwrite during re-download");
    return false;
}

}  // namespace sonalith
