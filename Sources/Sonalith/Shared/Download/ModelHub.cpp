/*
 * Fetches model repositories from the HuggingFace registry into a local models directory and loads
 * their compiled bundles, repairing a damaged local set where it can. loadModels first finishes
 * any interrupted set replacement, then loadOrReplace tries one load. A failure before loading
 * retries the fetch once. A failure while loading bundles lists the registry and replaces the set
 * whole under a lock, unless the files already match or another load repaired it meanwhile.
 * Progress runs from 0 to 0.5 while fetching and from 0.5 to 1.0 while loading. A
 * LoadWarnings::Scope around each public load or download keeps repeated warnings to one per call.
 */
#include "Sonalith/Shared/Download/ModelHub.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/Net/NetError.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeRemoval.hpp"

#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/BundleStaging.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/FileDownloader.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/HFTreeLister.hpp"
#include "Sonalith/Shared/Download/LoadWarnings.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"
#include "Sonalith/Shared/Download/RepositoryListing.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"
#include "Sonalith/Shared/Download/WholeSetLoad.hpp"
#include "Sonalith/Shared/SystemInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// How far one load attempt got before it failed: only a failure of the local bundles
// themselves justifies deleting the repository folder.
enum class Stage { preparing, downloading, loading };

// Progress is optional: with no handler nothing is reported.
void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// An error's text as a log line shows it: it may carry a name that the registry chose.
std::string describe(const std::exception_ptr& error) {
    // Rethrowing is the only way to reach the exception held in an exception_ptr; a standard
    // exception's text passes through printableText, and anything else becomes "unknown error".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return printableText(e.what());
    } catch (...) {
        return "unknown error";
    }
}

std::string shown(const fs::path& path) { return printableText(path.string()); }

std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    // Each name is wrapped in quotes and joined with ", ", so a and b give ["a", "b"] and no names
    // give [].
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    return text + "]";
}

// With known sizes the fraction is bytes done over total bytes; when the total is below 1 it falls
// back to files done, so index 1 of 4 gives 2/4 = 0.5. The result is capped at 1.0.
double fractionDone(std::int64_t bytesDone, std::int64_t totalBytes, std::size_t index, std::size_t count) {
    const double fraction = totalBytes < 1 ? static_cast<double>(index + 1) / static_cast<double>(count)
                                           : static_cast<double>(bytesDone) / static_cast<double>(totalBytes);
    return std::min(fraction, 1.0);
}

// The outermost folder on the way to `folder` (itself included) that does not exist yet: what a
// download into `folder` creates, all of it, and what a failed one must not leave behind empty.
std::optional<fs::path> outermostMissingFolder(const fs::path& folder) {
    std::error_code error;
    std::optional<fs::path> outermost;
    // Climbs from folder toward the root while nothing exists at each level, without following
    // links, so a dangling link counts as existing; for "/m/repo" where only "/" exists, the
    // result is "/m".
    for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, error)); at = at.parent_path()) {
        outermost = at;
        // At a filesystem root parent_path returns the same path, so this break ends the climb; a
        // relative path ends instead when parent_path becomes empty.
        if (at == at.parent_path()) break;
    }
    return outermost;
}

// Removes the folders a failed first download made and left empty, deepest first.
void removeEmptyFolders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code error;
    // Collects every real folder below root in traversal order, skipping links so nothing outside
    // the tree is entered; any error stops the walk early.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
    }
    // Going in reverse removes children before their parents; fs::remove deletes only empty
    // folders, so a folder still holding a file stays, and so do its parents.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, error);
    fs::remove(root, error);
}

// Fetches every listed file into `repoFolder`, each bundle staged until it is complete.
void fetchListed(Repo repo, const fs::path& to, const fs::path& repoFolder, const RepositoryListing& listing,
                 const ProgressHandler& handler, const std::optional<net::SessionConfiguration>& configuration,
                 const std::stop_token& stop) {
    const auto& files = listing.files;
    downloadLogger().info("Found " + std::to_string(files.size()) + " files to download");
    // This runs before staging is set up and before any transfer, so anything it throws stops the
    // fetch before a file is written.
    listing.refuseEmptyFiles();
    std::int64_t totalBytes = 0;
    // Negative sizes count as 0 in both the total and bytesDone, which keeps the two sums
    // consistent.
    for (const auto& file : files) totalBytes += std::max<std::int64_t>(file.size, 0);
    // The staging object lives through the whole loop: each file is written to the destination it
    // gives and reported to it with fileDone afterwards.
    BundleStaging staging(repoFolder, listing.relativePaths);

    std::int64_t bytesDone = 0;
    const int count = static_cast<int>(files.size());
    for (int i = 0; i < count; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        const std::string& relative = listing.relativePaths[static_cast<std::size_t>(i)];
        // The 0.5 matches the scaling of the report below: fetching fills the first half of the
        // progress range, and loadBundles fills the second half.
        ByteCallback onBytes = ProgressReporter{handler, 0.5}.liveBytesCallback(bytesDone, totalBytes, i, count);
        const auto outcome = FileDownloader::ensure(file, repo.remotePath(), staging.destinationFor(relative), to,
                                                    configuration, std::move(onBytes), stop);
        // fileDone is called whether the file was fetched or kept, so staging hears of every
        // listed file.
        staging.fileDone(relative);
        downloadLogger().debug((outcome == FileDownloader::Outcome::downloaded ? "Fetched " : "Kept ") + printableText(relative));
        passStep();
        bytesDone += std::max<std::int64_t>(file.size, 0);
        // Kept files still add their bytes, but only downloaded files log or report progress.
        if (outcome != FileDownloader::Outcome::downloaded) continue;
        // The position counts kept files too, so a download at position 10, 20 and so on, or at
        // the last position, logs a line.
        if ((i + 1) % 10 == 0 || i + 1 == count) {
            downloadLogger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        }
        // For files of 100, 300 and 600 bytes, after the second file bytesDone is 400, so the
        // report is 0.5 × 400/1000 = 0.2.
        report(handler, 0.5 * fractionDone(bytesDone, totalBytes, static_cast<std::size_t>(i), files.size()),
               DownloadPhase::downloading(i + 1, count));
    }
    // Once every file is in place, the required names are checked again on disk, and the first
    // absent one in sorted order is reported.
    const auto missing = ModelCache::missingModels(repoFolder, listing.required);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
    downloadLogger().info("Downloaded all required models for " + repo.folderName());
}

void fetchIntoRepository(Repo repo, const fs::path& to, const fs::path& repoFolder,
                         const std::optional<std::string>& variant, const std::set<std::string>& additionalModelNames,
                         const ProgressHandler& handler, const net::HttpSession& session,
                         const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop) {
    report(handler, 0.0, DownloadPhase::listing());
    const RepositoryListing listing = RepositoryListing::list(repo, variant, additionalModelNames, session, stop);
    fetchListed(repo, to, repoFolder, listing, handler, configuration, stop);
}

void downloadRepository(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const ProgressHandler& handler,
                        const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop) {
    const std::string& folderName = repo.folderName();
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    downloadLogger().info("Downloading " + folderName + " from HuggingFace...");
    // An explicit configuration gets a session of its own; otherwise the shared registry session
    // is used.
    const net::HttpSession session = configuration ? net::HttpSession(*configuration) : HFClient::session();
    const fs::path repoFolder = to / folderName;
    // Measured before the lock is taken and the fetch runs, so a failure can remove exactly the
    // folders this call brought into being.
    const std::optional<fs::path> created = outermostMissingFolder(repoFolder);
    // The lock is held for the whole fetch, so another download or a purge of the same folder
    // waits for it.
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
    // Low-precision accumulation on the GPU is allowed for every bundle; only the compute units
    // come from the caller.
    const ml::ModelConfiguration configuration{.computeUnits = computeUnits, .allowLowPrecisionAccumulationOnGPU = true};
    ModelHub::ModelMap models;
    const std::size_t count = modelNames.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Cancellation is checked between bundles, so a stop request takes effect only after the
        // bundle being loaded.
        CancellationError::throwIfRequested(stop);
        const std::string& name = modelNames[i];
        const fs::path bundle = repoFolder / name;
        SetLoadRound::noteRead(bundle);
        // A ModelCacheError from this check, raised while the caller's stage is loading, leads
        // loadOrReplace to try replacing the set.
        ModelCache::validateCompiledModelLayout(bundle, name);
        // Loading fills 0.5 to 1.0: with 4 bundles, the third (i = 2) reports 0.5 + 0.5 × 2/4 =
        // 0.75 before it loads.
        report(handler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(count), DownloadPhase::compiling(name));
        const auto started = std::chrono::steady_clock::now();
        // A name repeated in modelNames overwrites its earlier entry in the map.
        models[name] = ml::Model::load(bundle, configuration);
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char elapsed[32];
        // Two decimals are kept, so 12.3456 ms is logged as "12.35".
        std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
        downloadLogger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    report(handler, 1.0, DownloadPhase::compiling(""));
    return models;
}

// The caller's model names that the repository's required files leave out.
std::set<std::string> extraNames(Repo repo, const std::optional<std::string>& variant,
                                 const std::vector<std::string>& modelNames) {
    // For required {a, b} and caller names [b, c], the result is {c}; these names go to the
    // listing as additional names, so they are fetched too.
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> extra;
    for (const auto& name : modelNames) {
        if (!required.contains(name)) extra.insert(name);
    }
    return extra;
}

// Whether `modelNames` names every bundle of the repository's set.
bool holdsEveryBundle(Repo repo, const std::optional<std::string>& variant, const std::vector<std::string>& modelNames) {
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    return std::all_of(required.begin(), required.end(), [&](const std::string& name) {
        // A required name counts as a bundle when bundleFolderOf maps "name/" back to the name
        // itself; required files that are not bundles need not be named.
        const bool isBundle = BundleStaging::bundleFolderOf(name + "/") == name;
        return !isBundle ||
               std::find(modelNames.begin(), modelNames.end(), name) != modelNames.end();
    });
}

ModelHub::ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                  ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                                  const ProgressHandler& handler, const std::stop_token& stop, bool fetchAnyway,
                                  Stage& stage) {
    // stage is updated before each step, so a caller that catches an exception knows how far this
    // attempt got.
    stage = Stage::preparing;
    SystemInfo::logOnce(downloadLogger());
    const std::string& folderName = repo.folderName();
    const fs::path repoFolder = directory / folderName;
    const std::set<std::string> extra = extraNames(repo, variant, modelNames);
    std::set<std::string> wanted = ModelNames::getRequiredModelNames(repo, variant);
    wanted.insert(extra.begin(), extra.end());
    // Every name, required or extra, must pass RegistryPath::requireSafe before it is joined to a
    // path on disk.
    for (const auto& name : wanted) RegistryPath::requireSafe(name);

    const auto missing = ModelCache::missingModels(repoFolder, wanted);
    // fetchAnyway forces a download even when every name exists; loadOrReplace sets it after a
    // transfer failed part way.
    if (missing.empty() && !fetchAnyway) {
        downloadLogger().info("Found " + folderName + " locally, no download needed");
        // Skipping the fetch still reports the first half as done (0.5), with zero files.
        report(handler, 0.5, DownloadPhase::downloading(0, 0));
    } else if (!HFClient::offlineMode()) {
        // After a failed transfer a bundle folder may exist with files still missing inside it;
        // the listing finds them, and the files already complete are kept as they are.
        downloadLogger().info("Models not found in cache at " + shown(repoFolder));
        stage = Stage::downloading;
        downloadRepository(repo, directory, variant, extra, handler, std::nullopt, stop);
    } else {
        // Offline with names absent, every absent name is listed, both in the log and in the
        // thrown error.
        downloadLogger().error("Offline mode: required models missing at " + shown(repoFolder) + ": " + quotedList(missing));
        throw DownloadError::modelMissing(folderName, missing);
    }

    // Only the caller's modelNames are loaded; required names the caller did not ask for were only
    // made sure to exist.
    stage = Stage::loading;
    return loadBundles(repoFolder, modelNames, computeUnits, handler, stop);
}

// Runs the set's replacement and says in the log why a set was kept when it fails.
void replaceSet(Repo repo, const fs::path& directory, const RepositoryListing& listing, const ProgressHandler& handler,
                const std::stop_token& stop) {
    const fs::path repoFolder = directory / repo.folderName();
    try {
        // The files are fetched into the folder SetReplacement hands over rather than into the
        // repository folder, with no session configuration.
        SetReplacement::replace(repoFolder, listing, [&](const fs::path& into) {
            fetchListed(repo, directory, into, listing, handler, std::nullopt, stop);
        });
    } catch (...) {
        // A cancellation passes through without the warning; any other failure is logged as
        // keeping the folder and then rethrown.
        if (!RetryPolicy::isCancellation(std::current_exception())) {
            downloadLogger().warning("Keeping " + shown(repoFolder) + " as it is: " + describe(std::current_exception()));
        }
        throw;
    }
    downloadLogger().info("Replaced " + shown(repoFolder) + " with the registry's copy");
}

// Replaces a damaged set whole, under its folder's lock. Checked again under the lock: a
// concurrent load of the same set may have replaced it meanwhile; what that one fetched is then
// loaded, or, when it is whole and still fails, kept with the load's error.
std::optional<ModelHub::ModelMap> replaceUnlessRepaired(Repo repo, const fs::path& directory,
                                                        const RepositoryListing& listing,
                                                        const std::vector<std::string>& modelNames,
                                                        ml::ComputeUnits computeUnits, const ProgressHandler& handler,
                                                        const std::stop_token& stop) {
    const fs::path repoFolder = directory / repo.folderName();
    // Everything below runs while holding the repository folder's lock, so the check, the reload
    // and the replacement cannot interleave with anything else holding it.
    const RepositoryLock lock(repoFolder, stop);
    // The set is tried again first only when no interrupted replacement was pending and every
    // caller name exists, because another load may already have repaired it.
    if (SetReplacement::finishInterruptedHoldingLock(repoFolder) == SetReplacement::Pending::none &&
        ModelCache::missingModels(repoFolder, std::set<std::string>(modelNames.begin(), modelNames.end())).empty()) {
        try {
            return loadBundles(repoFolder, modelNames, computeUnits, handler, stop);
        } catch (...) {
            // A failed reload is rethrown when the folder already matches the listing, since a
            // fresh copy would fail the same way; otherwise control falls through to the
            // replacement.
            if (RetryPolicy::isCancellation(std::current_exception()) || listing.isMatchedBy(repoFolder)) throw;
        }
    }
    replaceSet(repo, directory, listing, handler, stop);
    // nullopt after a replacement makes loadOrReplace run loadModelsOnce again on the new set.
    return std::nullopt;
}

// A link in the repository folder's place cannot be locked itself; the folder it is in is, so
// that two loads never build one replacement at once.
void replaceLink(Repo repo, const fs::path& directory, const RepositoryListing& listing,
                 const ProgressHandler& handler, const std::stop_token& stop) {
    const fs::path repoFolder = directory / repo.folderName();
    const RepositoryLock lock(SetReplacement::lockedFolder(repoFolder), stop);
    std::error_code statusError;
    // Checked again under the lock: if another load already replaced the link, nothing is done
    // here and the caller loads again.
    if (!fs::is_symlink(fs::symlink_status(repoFolder, statusError))) return;
    replaceSet(repo, directory, listing, handler, stop);
}

// The set loaded again under its lock, once any repair of it is finished; nothing when it still
// fails.
std::optional<ModelHub::ModelMap> reloadUnderLock(const fs::path& repoFolder, const std::vector<std::string>& modelNames,
                                                  ml::ComputeUnits computeUnits, const ProgressHandler& handler,
                                                  const std::stop_token& stop) {
    const RepositoryLock lock(repoFolder, stop);
    // A pending repair that finishInterruptedHoldingLock reports yields nullopt, so the caller
    // keeps the set and rethrows its first error.
    if (SetReplacement::finishInterruptedHoldingLock(repoFolder) != SetReplacement::Pending::none) return std::nullopt;
    try {
        return loadBundles(repoFolder, modelNames, computeUnits, handler, stop);
    } catch (...) {
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        // Any other load failure becomes nullopt; the caller then rethrows the earlier error
        // instead of this one.
        return std::nullopt;
    }
}

// Says why the registry gave no listing of `repo`: it did not answer, it listed a name refused as
// unsafe, or its answer was of no use.
std::string whyNoListing(Repo repo, const std::exception_ptr& error) {
    // describe is computed before the rethrow so that every branch below can quote it.
    const std::string description = describe(error);
    try {
        std::rethrow_exception(error);
    } catch (const net::NetError&) {
        return "Registry unreachable for " + repo.folderName() + ": " + description;
    } catch (const DownloadError& failure) {
        if (failure.kind == DownloadError::Kind::unsafePath) {
            return "The registry lists a name for " + repo.folderName() + " that is refused as unsafe: " + description;
        }
        // A downloadFailed error whose underlying error is in the URL domain counts as no answer,
        // just like a NetError.
        const bool isUnanswered = failure.kind == DownloadError::Kind::downloadFailed && failure.underlying &&
                                  failure.underlying->domain == errordomain::url;
        if (isUnanswered) return "Registry unreachable for " + repo.folderName() + ": " + description;
    } catch (...) {
    }
    // Every case not returned above, including other DownloadError kinds and unrelated exceptions,
    // ends with this general wording.
    return "The registry gave no usable listing of " + repo.folderName() + ": " + description;
}

// The registry's listing of the repository, or nothing when it does not answer for it: with no
// replacement to be had, a damaged set stays as it is (it may need only one file put back).
std::optional<RepositoryListing> listingForReplacement(Repo repo, const std::optional<std::string>& variant,
                                                       const std::vector<std::string>& modelNames,
                                                       const std::stop_token& stop) {
    try {
        // The caller's extra names are listed too, so a replacement holds every bundle this load
        // asked for.
        return RepositoryListing::list(repo, variant, extraNames(repo, variant, modelNames), HFClient::session(), stop);
    } catch (...) {
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        // Any failure other than cancellation becomes nullopt, after a log line that says why.
        downloadLogger().warning(whyNoListing(repo, std::current_exception()));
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
        downloadLogger().warning("Keeping " + shown(repoFolder) + " as it is: no replacement can be fetched");
        // The caller sees the original load error, not the listing failure.
        std::rethrow_exception(error);
    }
    // By the log text below, a match means each file agrees in size with the registry's listing.
    if (listing->isMatchedBy(repoFolder)) {
        // Another load may have repaired the set since this one failed on it.
        if (auto reloaded = reloadUnderLock(repoFolder, modelNames, computeUnits, handler, stop)) return reloaded;
        downloadLogger().warning("Keeping " + shown(repoFolder) +
                         " as it is: every file matches the registry's in size, so a fresh copy would most likely fail the same "
                         "way (remove the folder to fetch it anew)");
        std::rethrow_exception(error);
    }
    downloadLogger().info("Fetching a replacement for " + shown(repoFolder) + "\u2026");
    std::error_code statusError;
    // A link in the folder's place is replaced under the lock of SetReplacement::lockedFolder;
    // nullopt makes the caller load again.
    if (fs::is_symlink(fs::symlink_status(repoFolder, statusError))) {
        replaceLink(repo, directory, *listing, handler, stop);
        return std::nullopt;
    }
    return replaceUnlessRepaired(repo, directory, *listing, modelNames, computeUnits, handler, stop);
}

// A set a repair left part way, with its fetched files gone, is fetched again and put in place
// before anything reads it; where the registry is out of reach, nothing reads it.
void refetchInterruptedSet(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                           const std::set<std::string>& extra, const ProgressHandler& handler,
                           const std::stop_token& stop) {
    const fs::path repoFolder = directory / repo.folderName();
    // Offline, the set stays unread: an interrupted-replacement error is thrown instead of loading
    // the partial folder.
    if (HFClient::offlineMode()) throw SetReplacementError::interrupted(repoFolder, "offline mode keeps the registry out of reach");
    std::optional<RepositoryListing> listing;
    try {
        // The listing is fetched before the lock is taken, so the network wait happens without
        // holding it.
        listing = RepositoryListing::list(repo, variant, extra, HFClient::session(), stop);
    } catch (...) {
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        // Any listing failure other than cancellation becomes the same interrupted error, with the
        // reason quoted.
        throw SetReplacementError::interrupted(repoFolder, "the registry cannot list it: " + describe(std::current_exception()));
    }
    // This is the same lock that replaceLink takes, so the two never build a replacement of this
    // set at once.
    const RepositoryLock lock(SetReplacement::lockedFolder(repoFolder), stop);
    replaceSet(repo, directory, *listing, handler, stop);
}

void finishInterruptedRepair(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                             const std::set<std::string>& extra, const ProgressHandler& handler,
                             const std::stop_token& stop) {
    // Only a refetch result needs the registry; any other result of finishInterrupted leads to no
    // further step here.
    if (SetReplacement::finishInterrupted(directory / repo.folderName(), stop) == SetReplacement::Pending::refetch) {
        refetchInterruptedSet(repo, directory, variant, extra, handler, stop);
    }
}

// A load that fails on the set's own files gets the set replaced; one whose transfer failed
// fetches once more.
ModelHub::ModelMap loadOrReplace(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                 ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                                 const ProgressHandler& handler, const std::stop_token& stop) {
    // stage keeps the value loadModelsOnce last set before it threw, which selects the recovery
    // below.
    Stage stage = Stage::preparing;
    bool transferFailed = false;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, handler, stop, false, stage);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const std::string description = describe(error);
        // Offline, neither recovery can fetch anything, so the first error propagates.
        if (HFClient::offlineMode()) {
            downloadLogger().warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(error)) {
            downloadLogger().info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        downloadLogger().warning("First load failed: " + description);
        // Only a failure while loading bundles points at the local files, so only then is the set
        // replaced.
        if (stage == Stage::loading) {
            if (auto repaired =
                    replaceDamagedSet(repo, directory, modelNames, computeUnits, variant, handler, stop, error)) {
                return std::move(*repaired);
            }
        } else {
            downloadLogger().info("Fetching the missing files once more\u2026");
            // Only a failed transfer forces a full fetch on the retry; a failure while preparing
            // retries with the normal cache check.
            transferFailed = stage == Stage::downloading;
        }
    }
    // This second attempt is the last: anything it throws reaches the caller. It also runs after a
    // replacement that returned nullopt, loading the newly fetched set.
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, handler, stop, transferFailed, stage);
}

}  // namespace

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }

void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

const net::HttpSession& ModelHub::session() { return HFClient::session(); }

ModelHub::ModelMap ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                        ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                                        ProgressHandler progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(downloadLogger());
    // Opened before any repair or load, so every nested step on this thread shares one memory of
    // warnings already said.
    const LoadWarnings::Scope warnings;
    const fs::path repoFolder = directory / repo.folderName();
    const ProgressHandler handler = forwardOnly(std::move(progressHandler));
    // An interrupted replacement is finished, or refetched, before any bundle is read, so loading
    // starts from a completed folder.
    finishInterruptedRepair(repo, directory, variant, extraNames(repo, variant, modelNames), handler, stop);
    ModelMap models = loadOrReplace(repo, modelNames, directory, computeUnits, variant, handler, stop);
    // A call that loads part of the set says nothing of the rest, which a repair may still need.
    if (holdsEveryBundle(repo, variant, modelNames)) SetReplacement::removeUnusedCopy(repoFolder, stop);
    return models;
}

void ModelHub::download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, ProgressHandler progressHandler,
                        const std::optional<net::SessionConfiguration>& configuration, std::stop_token stop) {
    const LoadWarnings::Scope warnings;
    const ProgressHandler handler = forwardOnly(std::move(progressHandler));
    // As in loadModels, an interrupted repair is finished before the download adds files.
    finishInterruptedRepair(repo, to, variant, additionalModelNames, handler, stop);
    downloadRepository(repo, to, variant, additionalModelNames, handler, configuration, stop);
}

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                    ProgressHandler progressHandler, SkipPredicate shouldSkip, std::stop_token stop) {
    const std::string& folderName = repo.folderName();
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
    const ProgressHandler handler = forwardOnly(std::move(progressHandler));
    report(handler, 0.0, DownloadPhase::listing());
    // The filter keeps every entry unless shouldSkip is set and returns true for its path; the
    // bool argument is ignored.
    const auto files = HFTreeLister::listTree(
        repo.remotePath(), subdirectory,
        [&shouldSkip](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); },
        HFTreeLister::fetch(HFClient::session(), stop));
    const int count = static_cast<int>(files.size());
    downloadLogger().info("Found " + std::to_string(count) + " files in " + subdirectory);
    std::int64_t totalBytes = 0;
    for (const auto& file : files) totalBytes += std::max<std::int64_t>(file.size, 0);
    // An empty subdirectory reports 1.0 at once, since no per-file report follows.
    report(handler, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));

    std::int64_t bytesDone = 0;
    for (int i = 0; i < count; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        // Each registry path is joined to the destination through RegistryPath::joinInside rather
        // than the plain / operator.
        const fs::path destination = RegistryPath::joinInside(to, file.path);
        ByteCallback onBytes;
        // Files whose size is 0 or less get no live callback; their progress comes only from the
        // report after each file.
        if (file.size > 0) onBytes = ProgressReporter{handler, 1.0}.liveBytesCallback(bytesDone, totalBytes, i, count);
        const auto outcome =
            FileDownloader::ensure(file, repo.remotePath(), destination, std::nullopt, std::nullopt, onBytes, stop);
        bytesDone += std::max<std::int64_t>(file.size, 0);
        // Here the transfer fills the whole range, so progress is not halved as it is in
        // fetchListed.
        report(handler, fractionDone(bytesDone, totalBytes, static_cast<std::size_t>(i), files.size()),
               DownloadPhase::downloading(i + 1, count));
        // Logs at every fifth file and at the last one, unless that file was already present.
        if (outcome != FileDownloader::Outcome::alreadyPresent && ((i + 1) % 5 == 0 || i + 1 == count)) {
            downloadLogger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " " + subdirectory +
                          " files");
        }
    }
    downloadLogger().info("Downloaded " + subdirectory + " from " + folderName);
}

std::string ModelHub::fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                double minBackoff, std::stop_token stop) {
    // No session configuration is passed; the retry count and minimum backoff come from the
    // caller.
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, stop);
}

net::HttpResponse ModelHub::fetchWithAuth(const std::string& url, std::stop_token stop) {
    // Refused in offline mode before any request is built.
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    net::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = DownloadConfig::defaultConfig().timeout;
    // HFClient adds its authorization to this single request before it is sent on the shared
    // session.
    HFClient::authorize(request);
    return HFClient::session().send(request, stop);
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    const fs::path repoFolder = directory / repo.folderName();
    // Leftovers of a set replacement go first, then the folder itself; any removal error is
    // ignored.
    SetReplacement::removeLeftovers(repoFolder);
    std::error_code ignored;
    removeTree(repoFolder, ignored);
}

void ModelHub::clearAllCaches() {
    std::vector<fs::path> caches{MLModelConfigurationUtils::defaultModelsDirectory()};
    // The home cache is added only when HOME is set and not empty, so a relative ".cache" under
    // the working directory is never cleared.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        caches.push_back(fs::path(home) / ".cache" / "sonalith");
    }
    // One cache that cannot go does not keep the other, and only a clearing that removed both
    // says it did.
    bool isCleared = true;
    for (const auto& cache : caches) {
        try {
            // Only filesystem_error is caught and logged with the path where removal stopped; any
            // other exception leaves the loop and the function.
            removeTree(cache);
        } catch (const fs::filesystem_error& error) {
            isCleared = false;
            downloadLogger().warning("Cannot clear " + shown(cache) + ": " + printableText(error.path1().string()) + ": " +
                                     error.code().message());
        }
    }
    if (isCleared) downloadLogger().info("All model caches cleared");
}

}  // namespace sonalith
