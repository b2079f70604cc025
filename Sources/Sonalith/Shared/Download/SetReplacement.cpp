#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/OwnLeftover.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Platform/Base/ScopedDescriptor.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/ListedPlaces.hpp"
#include "Sonalith/Shared/Download/LoadWarnings.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"
#include "Sonalith/Shared/Download/RepairPlaces.hpp"
#include "Sonalith/Shared/Download/RepairRecordFile.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sonalith {

namespace fs = std::filesystem;

SetReplacementError::SetReplacementError(Kind kind, fs::path path, const std::string& message, std::string reason)
    : SonalithError(message), kind(kind), path(std::move(path)), reason(std::move(reason)) {}

SetReplacementError SetReplacementError::foreignFolder(fs::path path) {
    const std::string message =
        printableText(path.string()) + " is in the way of the replacement and was not made by it: move it away";
    return {Kind::foreignFolder, std::move(path), message};
}

SetReplacementError SetReplacementError::copiedFolder(fs::path path) {
    const std::string message = printableText(path.string()) +
                                " is a copy of a folder a repair was fetched into, not that folder, so no repair uses "
                                "it: move it away";
    return {Kind::copiedFolder, std::move(path), message};
}

SetReplacementError SetReplacementError::incomplete(fs::path path, const std::string& name) {
    return {Kind::incomplete, std::move(path),
            "the replacement is missing " + printableText(name) + " or holds it at another size than listed"};
}

SetReplacementError SetReplacementError::cannotRepairAt(fs::path path, const std::string& reason) {
    const std::string message = "cannot repair the set at " + printableText(path.string()) + ": " + printableText(reason);
    return {Kind::cannotRepairAt, std::move(path), message, reason};
}

SetReplacementError SetReplacementError::cannotFinish(fs::path path, const std::string& reason) {
    const std::string message = "cannot finish the repair at " + printableText(path.string()) + ": " +
                                printableText(reason) + "; the set is not loaded until the next load finishes it";
    return {Kind::cannotFinish, std::move(path), message, reason};
}

SetReplacementError SetReplacementError::cannotSwap(fs::path path, const std::string& reason) {
    return {Kind::cannotSwap, std::move(path), "cannot swap the replacement in: " + printableText(reason), reason};
}

SetReplacementError SetReplacementError::interrupted(fs::path repoFolder, const std::string& reason) {
    const std::string message = printableText(repoFolder.string()) +
                                " was left part way through a repair, and the files fetched for it are gone: it must be "
                                "fetched again before it is loaded (" +
                                printableText(reason) + ")";
    return {Kind::interrupted, std::move(repoFolder), message, reason};
}

namespace {

std::string shown(const fs::path& path) { return printableText(path.string()); }

bool isLink(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool isThere(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The token of the staging folder when the folder is ours: a folder of this user's whose token
// names that very folder. A copy of it (restored from a backup, say) is another folder.
std::optional<RepairRecord> ownStagingToken(const fs::path& staging) {
    if (!isOwnFolder(staging)) return std::nullopt;
    RepairRecordFile token = RepairRecordFile::in(staging);
    const auto identity = EntryIdentity::of(staging);
    if (token.state != RepairRecordFile::State::ours || !identity || !identity->isSameAs(token.record->staging)) {
        return std::nullopt;
    }
    return std::move(token.record);
}

// Runs `change` in `folder`, a folder of ours, open as an O_PATH descriptor.
void changeInOwnFolder(const fs::path& folder, const std::function<void(int)>& change) {
    const ScopedDescriptor at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at.isOpen()) throw fs::filesystem_error("cannot open the folder", folder, std::error_code(errno, std::generic_category()));
    change(at.get());
}

// Why the folder at the staging folder's place is not used: a copy of one of ours (restored from
// a backup, say) holds a token of ours that names another folder; anything else was never ours.
SetReplacementError refusalOf(const fs::path& staging) {
    if (isOwnFolder(staging) && RepairRecordFile::in(staging).state == RepairRecordFile::State::ours) {
        return SetReplacementError::copiedFolder(staging);
    }
    return SetReplacementError::foreignFolder(staging);
}

void writeToken(const fs::path& staging, const RepairRecord& token) {
    changeInOwnFolder(staging, [&](int at) { RepairRecordFile::write(at, staging, token); });
    passStep();
}

// Removes the entry `path` that a repair put in its staging folder: a regular file, or a folder
// once it is empty. Anything else there is not ours, and stays.
void removeOwnEntry(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    const bool isRemoved = S_ISREG(status.st_mode) ? ::unlink(path.c_str()) == 0
                           : S_ISDIR(status.st_mode) ? ::rmdir(path.c_str()) == 0
                                                     : false;
    if (isRemoved) passStep();
}

std::size_t depthOf(const std::string& relative) { return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')); }

// Removes the temporaries that a transfer killed before their rename left beside the places of
// `places` in `staging` (its validator, written through writeAtomically).
void removeTransferTemporaries(const fs::path& staging, const ListedPlaces& places) {
    std::map<std::string, std::vector<fs::path>> placesByFolder;
    const auto note = [&](const std::string& relative) {
        placesByFolder[fs::path(relative).parent_path().generic_string()].push_back(RegistryPath::joinInside(staging, relative));
    };
    for (const auto& [relative, size] : places.files) note(relative);
    for (const auto& relative : places.partials) note(relative);
    for (const auto& [folder, known] : placesByFolder) {
        const fs::path at = folder.empty() ? staging : RegistryPath::joinInside(staging, folder);
        if (isLink(at)) continue;
        std::vector<fs::path> found;
        std::error_code error;
        for (fs::directory_iterator it(at, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const auto isTemporaryOf = [&](const fs::path& place) { return isTemporaryNameFor(name, place); };
            if (std::any_of(known.begin(), known.end(), isTemporaryOf)) found.push_back(it->path());
        }
        for (const auto& path : found) removeOwnEntry(path);
    }
}

void warnOfOthers(const fs::path& staging, std::vector<std::string> others) {
    std::sort(others.begin(), others.end());
    std::string names;
    for (std::size_t i = 0; i < others.size() && i < 5; ++i) names += (i == 0 ? "" : ", ") + printableText(others[i]);
    if (others.size() > 5) names += " and " + std::to_string(others.size() - 5) + " more";
    LoadWarnings::warnOnce(shown(staging) + " holds what this service did not put there (" + names +
                             "), so it stays as it is, and a later repair uses it again; remove it once nothing in it "
                             "is needed");
}

// Removes what a repair put in its staging folder and what its transfers left there: files of
// `listed`, deepest first, then the folders on their way once empty, then the token, then the
// folder. Anything else keeps the folder, with its token: it stays the repair's own, named in one
// warning, and the next repair uses it again.
void clearStaging(const fs::path& staging, const RepairRecord& token, const std::string& why) {
    const ListedPlaces places(token.listed);
    for (const auto& [relative, size] : places.files) removeOwnEntry(RegistryPath::joinInside(staging, relative));
    for (const auto& relative : places.partials) removeOwnEntry(RegistryPath::joinInside(staging, relative));
    removeTransferTemporaries(staging, places);
    std::vector<std::string> folders(places.folders.begin(), places.folders.end());
    folders.insert(folders.end(), places.stagingFolders.begin(), places.stagingFolders.end());
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return depthOf(a) > depthOf(b); });
    for (const auto& relative : folders) removeOwnEntry(RegistryPath::joinInside(staging, relative));
    std::vector<std::string> others;
    std::error_code listError;
    for (const auto& entry : fs::directory_iterator(staging, listError)) {
        if (entry.path().filename() != SetReplacement::markerName) others.push_back(entry.path().filename().string());
    }
    if (listError || !others.empty()) {
        if (listError) others.push_back("(" + listError.message() + ")");
        warnOfOthers(staging, std::move(others));
        return;
    }
    changeInOwnFolder(staging, [&](int at) { RepairRecordFile::remove(at, staging, token.token); });
    passStep();
    if (::rmdir(staging.c_str()) != 0) {
        const int failure = errno;
        // Something came in since the look: the folder keeps its proof.
        if (failure == ENOTEMPTY || failure == EEXIST) writeToken(staging, token);
        downloadLogger().warning("Cannot remove " + shown(staging) + " yet: " + std::strerror(failure));
        return;
    }
    passStep();
    downloadLogger().info("Removed " + shown(staging) + ": " + why);
}

// The set is whole by now, whatever becomes of the staging folder.
void clearStagingOrWarn(const fs::path& staging, const RepairRecord& token, const std::string& why) {
    try {
        clearStaging(staging, token, why);
    } catch (const std::exception& error) {
        downloadLogger().warning("Cannot remove " + shown(staging) + " yet: " + printableText(error.what()));
    }
}

// Removes from a staging folder an earlier run left what the download would keep but the repair
// cannot use: a file at a listed place at another size than listed, and the files of the earlier
// listing that this one lacks, with their transfer state.
void dropStaleFiles(const fs::path& staging, const RepairRecord& old, const std::vector<ListedFile>& listed) {
    const ListedPlaces before(old.listed);
    const ListedPlaces now(listed);
    for (const auto& [relative, size] : now.files) {
        struct stat status {};
        const fs::path path = RegistryPath::joinInside(staging, relative);
        if (size > 0 && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size != size) {
            removeOwnEntry(path);
        }
    }
    for (const auto& [relative, size] : before.files) {
        if (!now.files.contains(relative)) removeOwnEntry(RegistryPath::joinInside(staging, relative));
    }
    for (const auto& relative : before.partials) {
        if (!now.partials.contains(relative)) removeOwnEntry(RegistryPath::joinInside(staging, relative));
    }
}

bool isEmptyOwnFolder(const fs::path& folder) {
    std::error_code error;
    return isOwnFolder(folder) && fs::is_empty(folder, error) && !error;
}

// The staging folder gets its token just after it is made and loses it just before it goes, so
// a kill between the two leaves it empty. An empty folder holds nothing of anyone's to lose: a
// repair takes it as its own.
RepairRecord adoptEmptyFolder(const fs::path& staging, const std::vector<ListedFile>& listed) {
    const auto identity = EntryIdentity::of(staging);
    if (!identity) throw SetReplacementError::foreignFolder(staging);
    const RepairRecord token{RepairRecord::newToken(), *identity, false, std::nullopt, listed, {}};
    writeToken(staging, token);
    downloadLogger().info("Fetching the replacement into " + shown(staging));
    return token;
}

// Step 1: the staging folder made with its token, or an earlier run's resumed.
RepairRecord prepareStaging(const fs::path& staging, const std::vector<ListedFile>& listed) {
    if (::mkdir(staging.c_str(), 0777) == 0) {
        try {
            return adoptEmptyFolder(staging, listed);
        } catch (...) {
            ::rmdir(staging.c_str());  // just made, and empty without its token
            throw;
        }
    }
    if (errno != EEXIST) {
        const std::string why = std::strerror(errno);
        const fs::path folder = staging.parent_path().empty() ? fs::path(".") : staging.parent_path();
        throw SetReplacementError::cannotRepairAt(
            folder, shown(staging.filename()) + ", where the registry's copy is fetched first, cannot be made in it: " + why +
                        (errno == EACCES ? " (let this user write in it: chmod u+w)" : ""));
    }
    auto old = ownStagingToken(staging);
    if (!old && isEmptyOwnFolder(staging)) return adoptEmptyFolder(staging, listed);
    if (!old) throw refusalOf(staging);
    dropStaleFiles(staging, *old, listed);
    const RepairRecord token{old->token, old->staging, false, std::nullopt, listed, {}};
    writeToken(staging, token);
    downloadLogger().info("Resuming the replacement in " + shown(staging));
    return token;
}

void requireWhole(const fs::path& staging, const RepositoryListing& listing) {
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
        const std::string& relative = listing.relativePaths[i];
        struct stat status {};
        const std::int64_t size = listing.files[i].size;
        if (::lstat(RegistryPath::joinInside(staging, relative).c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (size >= 0 && status.st_size != size)) {
            throw SetReplacementError::incomplete(staging, relative);
        }
    }
}

bool holdsListedFiles(const fs::path& staging, const RepairRecord& token) {
    return std::any_of(token.listed.begin(), token.listed.end(),
                       [&](const ListedFile& file) { return isThere(RegistryPath::joinInside(staging, file.relative)); });
}

// Steps 4 and 5, with the record in the set.
void finishRenames(const fs::path& repoFolder, const fs::path& staging, const RepairRecord& token) {
    const RepairPlaces places(repoFolder, token.opened);
    places.moveStagedFiles(staging, token.listed);
    try {
        places.changeIn("", [&](int set) { RepairRecordFile::remove(set, repoFolder, token.token); });
    } catch (const fs::filesystem_error& error) {
        throw SetReplacementError::cannotFinish(error.path1(), error.code().message());
    }
    places.putBackModes();
    downloadLogger().info("Put the registry's files in place in " + shown(repoFolder));
    clearStagingOrWarn(staging, token, "the repair of " + shown(repoFolder) + " is done");
}

// The end of a repair of a set folder that was a link: the staging folder stands in its place,
// holding the token that names it; the link goes when it is still the very one it was.
void finishLinkExchange(const fs::path& repoFolder, const fs::path& staging, const RepairRecord& token) {
    const auto standing = EntryIdentity::of(staging);
    if (token.replacedLink && isLink(staging) && standing && standing->isSameAs(*token.replacedLink)) {
        if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
            downloadLogger().warning("Cannot remove the link " + shown(staging) + ": " + std::strerror(errno));
        } else {
            passStep();
        }
    }
    changeInOwnFolder(repoFolder, [&](int set) { RepairRecordFile::remove(set, repoFolder, token.token); });
    passStep();
    downloadLogger().info("A folder holding the registry's copy took the place of the link " + shown(repoFolder));
}

// A set folder that is a link is not written through: the staging folder, sealed with the
// link's identity, takes its place in one exchange. Readers that reached the set through the link
// find it with the mode of the folder the link led to, but for its owner's rights, which the
// token's removal needs.
void replaceLink(const fs::path& repoFolder, const fs::path& staging, RepairRecord token) {
    token.replacedLink = EntryIdentity::of(repoFolder);
    token.isSealed = true;
    writeToken(staging, token);
    struct stat target {};
    if (::stat(repoFolder.c_str(), &target) == 0 && S_ISDIR(target.st_mode) &&
        ::chmod(staging.c_str(), (target.st_mode | S_IRWXU) & 07777) == 0) {
        passStep();
    }
    try {
        exchangeEntries(staging, repoFolder);
    } catch (const fs::filesystem_error& error) {
        throw SetReplacementError::cannotSwap(repoFolder, error.code().message());
    }
    passStep();
    finishLinkExchange(repoFolder, staging, token);
}

// A staging folder without a record in the set: sealed, it may have been left by a kill just
// before the record was written (a resume source) or just after it was removed (finished but for
// the clearing); either way a folder opened for the record goes back to its mode.
void finishStagingAlone(const fs::path& repoFolder, const fs::path& staging) {
    const auto token = ownStagingToken(staging);
    if (!token || !token->isSealed) return;
    RepairPlaces(repoFolder, token->opened).putBackModes();
    if (!holdsListedFiles(staging, *token)) clearStagingOrWarn(staging, *token, "the repair of " + shown(repoFolder) + " is done");
}

enum class Outcome { nothing, finished, refetch };

Outcome finishHeld(const fs::path& repoFolder, bool isRepairing) {
    const fs::path staging = SetReplacement::replacementFolder(repoFolder);
    const RepairRecordFile standing = isLink(repoFolder) ? RepairRecordFile{} : RepairRecordFile::in(repoFolder);
    if (standing.state == RepairRecordFile::State::absent) {
        finishStagingAlone(repoFolder, staging);
        return Outcome::nothing;
    }
    const fs::path recordPath = repoFolder / SetReplacement::markerName;
    if (standing.state == RepairRecordFile::State::foreign) {
        const std::string what = "is not a record of a repair this service can finish: " + printableText(standing.whyForeign);
        const std::string advice = "no repair of the set is under way, remove it (and look through " + shown(staging) +
                                   " for anything of yours before removing that)";
        if (isRepairing) {
            throw SetReplacementError::cannotRepairAt(
                recordPath, "it " + what + ", and no repair is made while it is there: if " + advice);
        }
        LoadWarnings::warnOnce(shown(recordPath) + " " + what + "; nothing was moved or removed. If " + advice);
        return Outcome::nothing;
    }
    const RepairRecord& record = *standing.record;
    const auto setIdentity = EntryIdentity::of(repoFolder);
    if (setIdentity && setIdentity->isSameAs(record.staging)) {
        finishLinkExchange(repoFolder, staging, record);
        return Outcome::finished;
    }
    const auto token = ownStagingToken(staging);
    if (!token || token->token != record.token || !token->isSealed) {
        RepairPlaces(repoFolder, record.opened).putBackModes();
        // A folder in the staging folder's place that is not ours would refuse the fetch as well.
        if (!token && isThere(staging) && !isEmptyOwnFolder(staging)) throw refusalOf(staging);
        LoadWarnings::warnOnce("The files fetched to repair " + shown(repoFolder) + " are no longer in " +
                               shown(staging) + ": the set is fetched again before it is loaded");
        return Outcome::refetch;
    }
    downloadLogger().info("Finishing the repair of " + shown(repoFolder));
    finishRenames(repoFolder, staging, *token);
    return Outcome::finished;
}

SetReplacement::Pending pendingOf(Outcome outcome) {
    return outcome == Outcome::refetch ? SetReplacement::Pending::refetch : SetReplacement::Pending::none;
}

}  // namespace

fs::path SetReplacement::replacementFolder(const fs::path& repoFolder) { return repoFolder.string() + ".replacement"; }

void SetReplacement::replace(const fs::path& repoFolder, const RepositoryListing& listing, const Fetch& fetch) {
    if (finishHeld(repoFolder, true) == Outcome::finished) return;
    const fs::path staging = replacementFolder(repoFolder);
    RepairRecord token = prepareStaging(staging, ListedPlaces(listing).listed);
    fetch(staging);
    requireWhole(staging, listing);
    if (isLink(repoFolder)) {
        replaceLink(repoFolder, staging, std::move(token));
        return;
    }
    token.opened = RepairPlaces::check(repoFolder, staging, token.listed);
    token.isSealed = true;
    if (const std::size_t bytes = token.text().size(); bytes > RepairRecordFile::maxBytes) {
        throw SetReplacementError::cannotRepairAt(
            repoFolder, "its record would take " + std::to_string(bytes) + " bytes, more than the " +
                            std::to_string(RepairRecordFile::maxBytes) +
                            " one may hold: remove the set folder, so that the next load fetches it anew");
    }
    writeToken(staging, token);
    try {
        RepairPlaces(repoFolder, token.opened).changeIn("", [&](int set) { RepairRecordFile::write(set, repoFolder, token); });
    } catch (const fs::filesystem_error& error) {
        throw SetReplacementError::cannotRepairAt(error.path1(), error.code().message());
    } catch (const SetReplacementError& error) {
        // No record was written, so nothing is pending: the set is as it was.
        throw SetReplacementError::cannotRepairAt(error.path, error.reason);
    }
    downloadLogger().info("Putting the registry's files in place in " + shown(repoFolder));
    finishRenames(repoFolder, staging, token);
}

SetReplacement::Pending SetReplacement::finishInterrupted(const fs::path& repoFolder, std::stop_token stop) {
    const fs::path staging = replacementFolder(repoFolder);
    const bool hasRecord = !isLink(repoFolder) && isThere(repoFolder / markerName);
    const auto token = hasRecord ? std::nullopt : ownStagingToken(staging);
    if (!isThere(repoFolder) || (!hasRecord && !(token && token->isSealed))) return Pending::none;
    const RepositoryLock lock(lockedFolder(repoFolder), std::move(stop));
    return finishInterruptedHoldingLock(repoFolder);
}

SetReplacement::Pending SetReplacement::finishInterruptedHoldingLock(const fs::path& repoFolder) {
    return pendingOf(finishHeld(repoFolder, false));
}

fs::path SetReplacement::lockedFolder(const fs::path& repoFolder) {
    if (!isLink(repoFolder)) return repoFolder;
    return fs::canonical(repoFolder.parent_path().empty() ? fs::path(".") : repoFolder.parent_path());
}

void SetReplacement::removeUnusedCopy(const fs::path& repoFolder, std::stop_token stop) {
    const fs::path staging = replacementFolder(repoFolder);
    const auto isPending = [&] { return !isLink(repoFolder) && isThere(repoFolder / markerName); };
    if (!isThere(staging) || isPending()) return;  // a repair under way owns it
    if (!isEmptyOwnFolder(staging) && !ownStagingToken(staging)) {
        LoadWarnings::warnOnce(std::string(refusalOf(staging).what()) + " (it is left as it is, and a later repair of " +
                               shown(repoFolder) + " is refused until then)");
        return;
    }
    try {
        const RepositoryLock lock(lockedFolder(repoFolder), std::move(stop));
        if (isPending()) return;
        if (isEmptyOwnFolder(staging)) {
            if (::rmdir(staging.c_str()) == 0) downloadLogger().info("Removed the empty " + shown(staging));
            return;
        }
        if (const auto token = ownStagingToken(staging)) {
            RepairPlaces(repoFolder, token->opened).putBackModes();
            clearStaging(staging, *token, shown(repoFolder) + " loads without it");
        }
    } catch (const CancellationError&) {
        // The set is loaded; the copy waits for the next load.
    } catch (const std::exception& error) {
        downloadLogger().warning("Cannot remove " + shown(staging) + " yet: " + printableText(error.what()));
    }
}

void SetReplacement::removeLeftovers(const fs::path& repoFolder) {
    const fs::path staging = replacementFolder(repoFolder);
    const auto token = ownStagingToken(staging);
    if (!token) return;
    clearStagingOrWarn(staging, *token, "its set is removed");
}

}  // namespace sonalith
