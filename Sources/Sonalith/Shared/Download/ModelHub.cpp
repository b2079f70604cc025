#include "Sonalith/Shared/Download/ModelHub.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/PrintableText.hpp"

#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/BundleStaging.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/FileDownloader.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/HFTreeLister.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Sonalith/Shared/SystemInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// How far one load attempt got before it failed: only a failure of the local bundles
// themselves justifies deleting the repository folder.
enum class Stage { preparing, downloading, loading };

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// An error's text as a log line shows it: it may carry a name that the registry chose.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return printableText(e.what());
    } catch (...) {
        return "unknown error";
    }
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    return text + "]";
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

double fractionDone(std::int64_t bytesDone, std::int64_t totalBytes, std::size_t index, std::size_t count) {
    const double fraction = totalBytes < 1 ? static_cast<double>(index + 1) / static_cast<double>(count)
                                           : static_cast<double>(bytesDone) / static_cast<double>(totalBytes);
    return std::min(fraction, 1.0);
}

// Which listed entries a repository download takes: its required files, in its sub-folder.
HFTreeLister::IncludePredicate selectionRule(const std::optional<std::string>& subPath,
                                             const std::set<std::string>& required) {
    std::vector<std::string> patterns;
    for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
    return [subPath, patterns](const std::string& path, bool isDirectory) {
        auto startsWithPattern = [&] {
            return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return path.starts_with(p); });
        };
        auto patternBelow = [&] {
            return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.starts_with(path + "/"); });
        };
        if (isDirectory) {
            if (subPath && (path == *subPath || path.starts_with(*subPath + "/"))) return true;
            if (!subPath && patterns.empty()) return true;
            return startsWithPattern() || patternBelow();
        }
        // A file inside a bundle comes only with its bundle: a bundle the repository lists but
        // the download does not want would otherwise arrive in part and count as present.
        const bool isInsideBundle =
            path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
        if (isInsideBundle && !patterns.empty()) return startsWithPattern();
        if (subPath) {
            if (!path.starts_with(*subPath + "/")) return false;
            if (path.ends_with(".json") || path.ends_with(".model")) return true;
            return startsWithPattern() || path.ends_with(".bin") || patterns.empty();
        }
        return patterns.empty() || startsWithPattern() || path.ends_with(".json") || path.ends_with(".txt");
    };
}

// Required companion files that live at the repository root rather than in the sub-folder.
std::vector<RemoteFile> rootFallback(Repo repo, const std::set<std::string>& required,
                                     const std::vector<RemoteFile>& listed, const HFTreeLister::FetchFunction& fetch) {
    std::set<std::string> names;
    for (const auto& file : listed) names.insert(lastComponent(file.path));
    std::set<std::string> leftovers;
    for (const auto& name : required) {
        if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
        if (!names.contains(lastComponent(name))) leftovers.insert(lastComponent(name));
    }
    if (leftovers.empty()) return {};
    return HFTreeLister::listTree(
        repo.remotePath(), "",
        [&leftovers](const std::string& path, bool isDirectory) {
            return !isDirectory && leftovers.contains(lastComponent(path));
        },
        fetch);
}

// The outermost folder on the way to `folder` (itself included) that does not exist yet: what a
// download into `folder` creates, all of it, and what a failed one must not leave behind empty.
std::optional<fs::path> outermostMissingFolder(const fs::path& folder) {
    std::error_code error;
    std::optional<fs::path> outermost;
    for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, error)); at = at.parent_path()) {
        outermost = at;
        if (at == at.parent_path()) break;
    }
    return outermost;
}

// Removes the folders a failed first download made and left empty, deepest first.
void removeEmptyFolders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, error);
    fs::remove(root, error);
}

// What the registry lists of a repository for one download: its required files, each with the
// path it takes inside the repository folder.
struct RepositoryListing {
    std::set<std::string> required;
    std::vector<RemoteFile> files;
    std::vector<std::string> relativePaths;
};

RepositoryListing listRepository(Repo repo, const std::optional<std::string>& variant,
                                 const std::set<std::string>& additionalModelNames, const net::HttpSession& session,
                                 const std::stop_token& stop) {
    RepositoryListing listing;
    listing.required = ModelNames::getRequiredModelNames(repo, variant);
    listing.required.insert(additionalModelNames.begin(), additionalModelNames.end());
    for (const auto& name : listing.required) RegistryPath::requireSafe(name);
    const std::optional<std::string>& subPath = repo.subPath();
    const auto fetch = HFTreeLister::fetch(session, stop);
    listing.files = HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""),
                                           selectionRule(subPath, listing.required), fetch);
    if (subPath) {
        auto extra = rootFallback(repo, listing.required, listing.files, fetch);
        listing.files.insert(listing.files.end(), extra.begin(), extra.end());
    }
    const std::string prefix = subPath ? *subPath + "/" : std::string();
    for (const auto& file : listing.files) {
        listing.relativePaths.push_back(subPath && file.path.starts_with(prefix) ? file.path.substr(prefix.size())
                                                                                 : file.path);
    }
    return listing;
}

// A model set's files all hold bytes: one the registry lists as empty would make a set that
// counts as installed and never loads, so the download is refused before anything is written.
void refuseEmptyFiles(const RepositoryListing& listing) {
    for (const auto& file : listing.files) {
        if (file.size == 0) throw DownloadError::invalidArtifact(file.path, "listed as empty");
    }
}

// Fetches every listed file into `repoFolder`, each bundle staged until it is complete.
void fetchListed(Repo repo, const fs::path& to, const fs::path& repoFolder, const RepositoryListing& listing,
                 const ProgressHandler& handler, const std::optional<net::SessionConfiguration>& configuration,
                 const std::stop_token& stop) {
    const auto& files = listing.files;
    logger().info("Found " + std::to_string(files.size()) + " files to download");
    refuseEmptyFiles(listing);
    std::int64_t totalBytes = 0;
    for (const auto& file : files) totalBytes += std::max<std::int64_t>(file.size, 0);
    BundleStaging staging(repoFolder, listing.relativePaths);

    std::int64_t bytesDone = 0;
    const int count = static_cast<int>(files.size());
    for (int i = 0; i < count; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        const std::string& relative = listing.relativePaths[static_cast<std::size_t>(i)];
        ByteCallback onBytes = ProgressReporter{handler, 0.5}.liveBytesCallback(bytesDone, totalBytes, i, count);
        const auto outcome = FileDownloader::ensure(file, repo.remotePath(), staging.destinationFor(relative), to,
                                                    configuration, std::move(onBytes), stop);
        staging.fileDone(relative);
        bytesDone += std::max<std::int64_t>(file.size, 0);
        if (outcome != FileDownloader::Outcome::downloaded) continue;
        if ((i + 1) % 10 == 0 || i + 1 == count) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        }
        report(handler, 0.5 * fractionDone(bytesDone, totalBytes, static_cast<std::size_t>(i), files.size()),
               DownloadPhase::downloading(i + 1, count));
    }
    const auto missing = ModelCache::missingModels(repoFolder, listing.required);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
    logger().info("Downloaded all required models for " + repo.folderName());
}

void fetchIntoRepository(Repo repo, const fs::path& to, const fs::path& repoFolder,
                         const std::optional<std::string>& variant, const std::set<std::string>& additionalModelNames,
                         const ProgressHandler& handler, const net::HttpSession& session,
                         const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop) {
    report(handler, 0.0, DownloadPhase::listing());
    const RepositoryListing listing = listRepository(repo, variant, additionalModelNames, session, stop);
    fetchListed(repo, to, repoFolder, listing, handler, configuration, stop);
}

void downloadRepository(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const ProgressHandler& handler,
                        const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop) {
    const std::string& folderName = repo.folderName();
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const net::HttpSession session = configuration ? net::HttpSession(*configuration) : HFClient::session();
    const fs::path repoFolder = to / folderName;
    const std::optional<fs::path> created = outermostMissingFolder(repoFolder);
    const RepositoryLock lock(repoFolder, stop);
    try {
        fetchIntoRepository(repo, to, repoFolder, variant, additionalModelNames, handler, session, configuration, stop);
    } catch (...) {
        // What a failed first download keeps is only what the next one resumes from; the models
        // folder and the repository's parents it had to make go too when nothing is left in them.
        if (created) removeEmptyFolders(*created);
        throw;
    }
}

// Validates and loads every named bundle of the repository folder.
ModelHub::ModelMap loadBundles(const fs::path& repoFolder, const std::vector<std::string>& modelNames,
                               ml::ComputeUnits computeUnits, const ProgressHandler& handler,
                               const std::stop_token& stop) {
    const ml::ModelConfiguration configuration{.computeUnits = computeUnits, .allowLowPrecisionAccumulationOnGPU = true};
    ModelHub::ModelMap models;
    const std::size_t count = modelNames.size();
    for (std::size_t i = 0; i < count; ++i) {
        CancellationError::throwIfRequested(stop);
        const std::string& name = modelNames[i];
        const fs::path bundle = repoFolder / name;
        ModelCache::validateCompiledModelLayout(bundle, name);
        report(handler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(count), DownloadPhase::compiling(name));
        const auto started = std::chrono::steady_clock::now();
        models[name] = ml::Model::load(bundle, configuration);
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
        logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    report(handler, 1.0, DownloadPhase::compiling(""));
    return models;
}

// The caller's model names that the repository's required files leave out.
std::set<std::string> extraNames(Repo repo, const std::optional<std::string>& variant,
                                 const std::vector<std::string>& modelNames) {
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> extra;
    for (const auto& name : modelNames) {
        if (!required.contains(name)) extra.insert(name);
    }
    return extra;
}

ModelHub::ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                  ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                                  const ProgressHandler& handler, const std::stop_token& stop, bool fetchAnyway,
                                  Stage& stage) {
    stage = Stage::preparing;
    SystemInfo::logOnce(logger());
    const std::string& folderName = repo.folderName();
    const fs::path repoFolder = directory / folderName;
    const std::set<std::string> extra = extraNames(repo, variant, modelNames);
    std::set<std::string> wanted = ModelNames::getRequiredModelNames(repo, variant);
    wanted.insert(extra.begin(), extra.end());
    for (const auto& name : wanted) RegistryPath::requireSafe(name);

    const auto missing = ModelCache::missingModels(repoFolder, wanted);
    if (missing.empty() && !fetchAnyway) {
        logger().info("Found " + folderName + " locally, no download needed");
        report(handler, 0.5, DownloadPhase::downloading(0, 0));
    } else if (!HFClient::offlineMode()) {
        // After a failed transfer a bundle folder may exist with files still missing inside it;
        // the listing finds them, and the files already complete are kept as they are.
        logger().info("Models not found in cache at " + repoFolder.string());
        stage = Stage::downloading;
        downloadRepository(repo, directory, variant, extra, handler, std::nullopt, stop);
    } else {
        logger().error("Offline mode: required models missing at " + repoFolder.string() + ": " + quotedList(missing));
        throw DownloadError::modelMissing(folderName, missing);
    }

    stage = Stage::loading;
    return loadBundles(repoFolder, modelNames, computeUnits, handler, stop);
}

// Whether every listed file is in the folder with its listed size: the set the registry would
// send again. A load that fails on such a set fails for another reason (memory, the runtime),
// and a fresh copy would fail the same way.
bool matchesListing(const fs::path& repoFolder, const RepositoryListing& listing) {
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
        std::error_code error;
        const fs::path local = RegistryPath::joinInside(repoFolder, listing.relativePaths[i]);
        if (!fs::is_regular_file(fs::status(local, error))) return false;
        const auto size = fs::file_size(local, error);
        if (error || (listing.files[i].size >= 0 && static_cast<std::int64_t>(size) != listing.files[i].size)) {
            return false;
        }
    }
    return true;
}

bool isTransferLeftover(const std::string& name) {
    return name.ends_with(BundleStaging::stagingSuffix) || name.ends_with(".partial") ||
           name.ends_with(".partial.etag");
}

// What the old folder holds beyond the listing (the user's own files, other variants' bundles)
// has no replacement, so it goes into the new folder too, as hard links where the file system
// allows them. Leftovers of earlier transfers stay behind with the old folder.
void carryOverUnlisted(const fs::path& oldFolder, const fs::path& replacement, const RepositoryListing& listing) {
    std::set<std::string> listedEntries;
    for (const auto& relative : listing.relativePaths) listedEntries.insert(relative.substr(0, relative.find('/')));
    for (const auto& entry : fs::directory_iterator(oldFolder)) {
        const std::string name = entry.path().filename().string();
        const fs::path target = replacement / name;
        std::error_code error;
        if (listedEntries.contains(name) || isTransferLeftover(name) || fs::exists(fs::symlink_status(target, error))) {
            continue;
        }
        constexpr auto copied = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
        fs::copy(entry.path(), target, copied | fs::copy_options::create_hard_links, error);
        if (!error) continue;
        fs::remove_all(target, error);
        fs::copy(entry.path(), target, copied);
    }
}

fs::path replacementFolderFor(const fs::path& repoFolder) { return repoFolder.string() + ".replacement"; }

// Replaces a damaged set whole, under its folder's lock: the replacement is fetched into a folder
// beside it and swapped in only once complete, so a fetch that fails leaves the old set as it
// was (and what it fetched, for the next one to resume from). Checked again under the lock: a
// concurrent load of the same set may have replaced it meanwhile; what that one fetched is then
// loaded, or, when it is whole and still fails, kept with the load's error.
std::optional<ModelHub::ModelMap> replaceUnlessRepaired(Repo repo, const fs::path& directory,
                                                        const RepositoryListing& listing,
                                                        const std::vector<std::string>& modelNames,
                                                        ml::ComputeUnits computeUnits, const ProgressHandler& handler,
                                                        const std::stop_token& stop) {
    const fs::path repoFolder = directory / repo.folderName();
    const RepositoryLock lock(repoFolder, stop);
    if (ModelCache::missingModels(repoFolder, std::set<std::string>(modelNames.begin(), modelNames.end())).empty()) {
        try {
            return loadBundles(repoFolder, modelNames, computeUnits, handler, stop);
        } catch (...) {
            if (RetryPolicy::isCancellation(std::current_exception()) || matchesListing(repoFolder, listing)) throw;
        }
    }
    const fs::path replacement = replacementFolderFor(repoFolder);
    fetchListed(repo, directory, replacement, listing, handler, std::nullopt, stop);
    carryOverUnlisted(repoFolder, replacement, listing);
    replaceFolderWith(repoFolder, replacement);
    logger().info("Replaced " + repoFolder.string() + " with the registry's copy");
    return std::nullopt;
}

// A link in the repository folder's place leads to a folder that is not the hub's to change: the
// replacement is fetched beside the link and put in its place, and what the link led to stays.
void replaceLink(Repo repo, const fs::path& directory, const RepositoryListing& listing,
                 const ProgressHandler& handler, const std::stop_token& stop) {
    const fs::path repoFolder = directory / repo.folderName();
    const fs::path replacement = replacementFolderFor(repoFolder);
    {
        const RepositoryLock lock(replacement, stop);
        fetchListed(repo, directory, replacement, listing, handler, std::nullopt, stop);
    }
    fs::remove(repoFolder);
    fs::rename(replacement, repoFolder);
    logger().info("Replaced the link at " + repoFolder.string() + " with the registry's copy");
}

// The registry's listing of the repository, or nothing when it does not answer for it: with no
// replacement to be had, a damaged set stays as it is (it may need only one file put back).
std::optional<RepositoryListing> listingForReplacement(Repo repo, const std::optional<std::string>& variant,
                                                       const std::vector<std::string>& modelNames,
                                                       const std::stop_token& stop) {
    try {
        return listRepository(repo, variant, extraNames(repo, variant, modelNames), HFClient::session(), stop);
    } catch (...) {
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger().warning("Registry unreachable for " + repo.folderName() + ": " + describe(std::current_exception()));
        return std::nullopt;
    }
}

// After a failed load of a local set: replaces the set when the registry can and its files differ
// from the registry's, else rethrows `error` with the set as it was.
std::optional<ModelHub::ModelMap> replaceDamagedSet(Repo repo, const fs::path& directory,
                                                    const std::vector<std::string>& modelNames,
                                                    ml::ComputeUnits computeUnits,
                                                    const std::optional<std::string>& variant,
                                                    const ProgressHandler& handler, const std::stop_token& stop,
                                                    const std::exception_ptr& error) {
    const fs::path repoFolder = directory / repo.folderName();
    const auto listing = listingForReplacement(repo, variant, modelNames, stop);
    if (!listing) {
        logger().warning("Keeping " + repoFolder.string() + " as it is: no replacement can be fetched");
        std::rethrow_exception(error);
    }
    if (matchesListing(repoFolder, *listing)) {
        logger().warning("Keeping " + repoFolder.string() +
                         " as it is: every file matches the registry's in size, so a fresh copy would most likely fail the same "
                         "way (remove the folder to fetch it anew)");
        std::rethrow_exception(error);
    }
    logger().info("Fetching a replacement for " + repoFolder.string() + "\u2026");
    std::error_code statusError;
    if (fs::is_symlink(fs::symlink_status(repoFolder, statusError))) {
        replaceLink(repo, directory, *listing, handler, stop);
        return std::nullopt;
    }
    return replaceUnlessRepaired(repo, directory, *listing, modelNames, computeUnits, handler, stop);
}

}  // namespace

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }

void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

const net::HttpSession& ModelHub::session() { return HFClient::session(); }

ModelHub::ModelMap ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                        ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                                        ProgressHandler progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    const ProgressHandler handler = forwardOnly(std::move(progressHandler));
    Stage stage = Stage::preparing;
    bool transferFailed = false;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, handler, stop, false, stage);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::string description = describe(error);
        if (offlineMode()) {
            logger().warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) {
            logger().info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        logger().warning("First load failed: " + description);
        if (stage == Stage::loading) {
            if (auto repaired =
                    replaceDamagedSet(repo, directory, modelNames, computeUnits, variant, handler, stop, error)) {
                return std::move(*repaired);
            }
        } else {
            logger().info("Fetching the missing files once more\u2026");
            transferFailed = stage == Stage::downloading;
        }
    }
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, handler, stop, transferFailed, stage);
}

void ModelHub::download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, ProgressHandler progressHandler,
                        const std::optional<net::SessionConfiguration>& configuration, std::stop_token stop) {
    downloadRepository(repo, to, variant, additionalModelNames, forwardOnly(std::move(progressHandler)), configuration,
                       stop);
}

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                    ProgressHandler progressHandler, SkipPredicate shouldSkip, std::stop_token stop) {
    const std::string& folderName = repo.folderName();
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
    const ProgressHandler handler = forwardOnly(std::move(progressHandler));
    report(handler, 0.0, DownloadPhase::listing());
    const auto files = HFTreeLister::listTree(
        repo.remotePath(), subdirectory,
        [&shouldSkip](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); },
        HFTreeLister::fetch(HFClient::session(), stop));
    const int count = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    std::int64_t totalBytes = 0;
    for (const auto& file : files) totalBytes += std::max<std::int64_t>(file.size, 0);
    report(handler, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));

    std::int64_t bytesDone = 0;
    for (int i = 0; i < count; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        const fs::path destination = RegistryPath::joinInside(to, file.path);
        ByteCallback onBytes;
        if (file.size > 0) onBytes = ProgressReporter{handler, 1.0}.liveBytesCallback(bytesDone, totalBytes, i, count);
        const auto outcome =
            FileDownloader::ensure(file, repo.remotePath(), destination, std::nullopt, std::nullopt, onBytes, stop);
        bytesDone += std::max<std::int64_t>(file.size, 0);
        report(handler, fractionDone(bytesDone, totalBytes, static_cast<std::size_t>(i), files.size()),
               DownloadPhase::downloading(i + 1, count));
        if (outcome != FileDownloader::Outcome::alreadyPresent && ((i + 1) % 5 == 0 || i + 1 == count)) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " " + subdirectory +
                          " files");
        }
    }
    logger().info("Downloaded " + subdirectory + " from " + folderName);
}

std::string ModelHub::fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                double minBackoff, std::stop_token stop) {
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, stop);
}

net::HttpResponse ModelHub::fetchWithAuth(const std::string& url, std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    net::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = DownloadConfig::defaultConfig().timeout;
    HFClient::authorize(request);
    return HFClient::session().send(request, stop);
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    fs::remove_all(directory / repo.folderName(), ignored);
    fs::remove_all(replacementFolderFor(directory / repo.folderName()), ignored);
}

void ModelHub::clearAllCaches() {
    std::error_code ignored;
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        fs::remove_all(fs::path(home) / ".cache" / "sonalith", ignored);
    }
    logger().info("All model caches cleared");
}

}  // namespace sonalith
