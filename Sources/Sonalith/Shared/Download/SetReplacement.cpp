#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/EntryIdentity.hpp"
#include "Platform/Base/OwnLeftover.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/BundleStaging.hpp"
#include "Sonalith/Shared/Download/FileDownloader.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

SetReplacementError::SetReplacementError(Kind kind, fs::path path, const std::string& message)
    : SonalithError(message), kind(kind), path(std::move(path)) {}

SetReplacementError SetReplacementError::foreignFolder(fs::path path) {
    const std::string message =
        printableText(path.string()) + " is in the way of the replacement and was not made by it: move it away";
    return {Kind::foreignFolder, std::move(path), message};
}

SetReplacementError SetReplacementError::incomplete(fs::path path, const std::string& name) {
    return {Kind::incomplete, std::move(path),
            "the replacement is missing " + printableText(name) + " or holds it at another size than listed"};
}

SetReplacementError SetReplacementError::cannotCarryOver(fs::path path, const std::string& reason) {
    const std::string message =
        "cannot carry " + printableText(path.string()) + " over into the replacement: " + printableText(reason);
    return {Kind::cannotCarryOver, std::move(path), message};
}

SetReplacementError SetReplacementError::cannotSwap(fs::path path, const std::string& reason) {
    return {Kind::cannotSwap, std::move(path), "cannot swap the replacement in: " + printableText(reason)};
}

SetReplacementError SetReplacementError::swappedOutStays(fs::path path, const fs::path& repoFolder,
                                                         const std::string& reason) {
    const std::string message = printableText(path.string()) + " is the copy of " + printableText(repoFolder.string()) +
                                " that a replacement swapped out, and it cannot be removed: " + printableText(reason) +
                                "; remove it by hand";
    return {Kind::swappedOutStays, std::move(path), message};
}

namespace {

std::string shown(const fs::path& path) { return printableText(path.string()); }

std::optional<struct stat> entryAt(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

bool isRealFolder(const fs::path& path) {
    const auto status = entryAt(path);
    return status && S_ISDIR(status->st_mode);
}

// What the marker holds: a note for whoever finds it, and from just before the swap on the
// identity of the old set.
constexpr std::size_t kMarkerBytes = 4096;
constexpr std::string_view kMarkerNote =
    "A model set being fetched to replace the folder beside it; the next load finishes or clears it.\n";
constexpr std::string_view kOldSetLabel = "replaces: ";

// A marker proves something only in a folder of this user's, and only when it is this user's file.
bool holdsMarker(const fs::path& folder) {
    return isOwnFolder(folder) && readOwnRecord(folder / SetReplacement::markerName, kMarkerBytes).has_value();
}

// The old set that the marker in `folder` records; nothing for a marker that records none (as an
// earlier version wrote it) or is not this user's.
std::optional<EntryIdentity> recordedOldSet(const fs::path& folder) {
    if (!isOwnFolder(folder)) return std::nullopt;
    const auto record = readOwnRecord(folder / SetReplacement::markerName, kMarkerBytes);
    const std::string label = "\n" + std::string(kOldSetLabel);
    const auto at = record ? record->find(label) : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    const std::string_view line = std::string_view(*record).substr(at + label.size());
    return EntryIdentity::parse(line.substr(0, line.find('\n')));
}

// Whether what stands at the replacement's name beside `repoFolder` is the very old set that the
// marker in `repoFolder` records.
bool isRecordedOldSet(const fs::path& repoFolder) {
    const auto recorded = recordedOldSet(repoFolder);
    const auto standing = EntryIdentity::of(SetReplacement::replacementFolder(repoFolder));
    return recorded && standing && standing->isSameAs(*recorded);
}

// Opens this user's folder `folder` to its owner (read, write, search) where its mode forbids any
// of it; gives its status from before, to be put back, and nothing when it cannot be looked at.
std::optional<struct stat> openToOwner(const fs::path& folder) {
    const auto status = entryAt(folder);
    if (!status || !S_ISDIR(status->st_mode) || status->st_uid != ::geteuid()) return status;
    if ((status->st_mode & S_IRWXU) != S_IRWXU) {
        // A failure shows in the step that needed the access, which names the entry.
        [[maybe_unused]] const int ignored = ::chmod(folder.c_str(), (status->st_mode | S_IRWXU) & 07777);
    }
    return status;
}

// What stands at the replacement's place without being ours (no folder of this user's holding a
// marker of this user's, nor the old set that the set's marker names) stays as it is, and the next
// replacement is refused for it: a load that finds it, with the set loading, says so in advance.
void warnOfStrangerAtTheReplacementsPlace(const fs::path& repoFolder, const fs::path& replacement) {
    if (!entryAt(replacement) || holdsMarker(replacement) || isRecordedOldSet(repoFolder)) return;
    downloadLogger().warning(shown(replacement) + " is not a replacement this service made, so it is left as it is; " +
                             "a later replacement of " + shown(repoFolder) + " is refused until it is moved away");
}

// What a replacement refused or cut short leaves for the next to resume from: a folder of this
// user's holding a marker of this user's, beside a set that holds none (else it is the old set).
bool isUnusedCopy(const fs::path& repoFolder, const fs::path& replacement) {
    return holdsMarker(replacement) && !holdsMarker(repoFolder);
}

std::string joined(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

// The places of a listing inside a set folder: where its files go, where the transfers of those
// files leave their partial state, and the folders on the way.
struct ListedPlaces {
    std::map<std::string, std::int64_t> files;  // a listed file, or its staged place, with its listed size
    std::set<std::string> partials;             // "<file>.partial" and its validator, for either place
    std::set<std::string> stagingFolders;       // "<bundle>.staging" of each listed bundle
    std::set<std::string> folders;              // every folder on the way to any of the above

    explicit ListedPlaces(const RepositoryListing& listing) {
        for (std::size_t i = 0; i < listing.files.size(); ++i) {
            const std::string& relative = listing.relativePaths[i];
            add(relative, listing.files[i].size);
            if (const auto bundle = BundleStaging::bundleFolderOf(relative)) {
                const std::string staging = *bundle + BundleStaging::stagingSuffix;
                stagingFolders.insert(staging);
                add(staging + relative.substr(bundle->size()), listing.files[i].size);
            }
        }
    }

    // Whether the old set's entry at `relative` is the listing's, or a transfer's leftover of it,
    // and so has its replacement in the new set.
    bool covers(const std::string& relative) const {
        return relative == SetReplacement::markerName || files.contains(relative) || partials.contains(relative) ||
               stagingFolders.contains(relative);
    }

private:
    void add(const std::string& relative, std::int64_t size) {
        files.emplace(relative, size);
        const std::string partial = FileDownloader::partialFileFor(relative).string();
        partials.insert(partial);
        partials.insert(FileDownloader::validatorFileFor(partial).string());
        for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
            folders.insert(relative.substr(0, slash));
        }
    }
};

void removeEntry(const fs::path& path) {
    std::error_code error;
    removeTree(path, error);
    if (error) throw fs::filesystem_error("cannot clear the replacement folder", path, error);
    passStep();
}

// Keeps of an earlier run's replacement folder only what a download resumes from.
void clearToResumeSources(const fs::path& folder, const std::string& relativeFolder, const ListedPlaces& places) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string relative = joined(relativeFolder, entry.path().filename().string());
        const auto status = entryAt(entry.path());
        if (!status) continue;
        if (S_ISDIR(status->st_mode) && places.folders.contains(relative)) {
            clearToResumeSources(entry.path(), relative, places);
            continue;
        }
        if (S_ISREG(status->st_mode)) {
            const auto listed = places.files.find(relative);
            const bool isComplete = listed != places.files.end() && listed->second > 0 && status->st_size == listed->second;
            if (isComplete || places.partials.contains(relative) || relative == SetReplacement::markerName) continue;
        }
        removeEntry(entry.path());
    }
}

// A folder under the hidden name a replacement folder has before it takes its name and after it
// gave it up: a dot, the name, a dot and six characters of mkdtemp's.
fs::path makeHiddenFolder(const fs::path& replacement, const char* failure) {
    std::string pattern = (replacement.parent_path() / ("." + replacement.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error(failure, replacement, std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

// A folder made by the replacement: its marker goes in before it takes its name, so there is no
// moment at which the name holds a folder without one.
void makeReplacementFolder(const fs::path& replacement) {
    const fs::path made = makeHiddenFolder(replacement, "cannot make the replacement folder");
    passStep();
    try {
        writeNewFile(made / SetReplacement::markerName, kMarkerNote);
        passStep();
        if (placeIfAbsent(made, replacement)) {
            passStep();
            return;
        }
    } catch (...) {
        std::error_code ignored;
        removeTree(made, ignored);
        throw;
    }
    std::error_code ignored;
    removeTree(made, ignored);
    throw SetReplacementError::foreignFolder(replacement);
}

// A folder a killed `makeReplacementFolder` or `removeReplacementFolder` left under its hidden
// name holds the marker at most.
std::vector<fs::path> unplacedFolders(const fs::path& replacement) {
    const std::string prefix = "." + replacement.filename().string() + ".";
    std::vector<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(replacement.parent_path(), error)) {
        const fs::path folder = entry.path();
        const std::string name = folder.filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6 || !isOwnFolder(folder)) continue;
        std::error_code listError;
        bool holdsMoreThanTheMarker = false;
        for (const auto& inside : fs::directory_iterator(folder, listError)) {
            holdsMoreThanTheMarker = holdsMoreThanTheMarker || inside.path().filename() != SetReplacement::markerName;
        }
        if (!listError && !holdsMoreThanTheMarker) folders.push_back(folder);
    }
    return folders;
}

void removeUnplacedFolders(const fs::path& replacement) {
    for (const auto& folder : unplacedFolders(replacement)) {
        std::error_code ignored;
        removeTree(folder, ignored);
    }
}

// The replacement folder is built at mode 0700 and takes the old set's mode only just before the
// swap: one that a failed or killed swap left with that mode is opened again before it is cleared.
void reopenToResumeSources(const fs::path& replacement, const ListedPlaces& places) {
    if (::chmod(replacement.c_str(), S_IRWXU) != 0) {
        throw fs::filesystem_error("cannot clear the replacement folder", replacement,
                                   std::error_code(errno, std::generic_category()));
    }
    clearToResumeSources(replacement, "", places);
}

// Removes a replacement folder of ours with all it holds. Its marker goes last, once the folder
// has left its name for a hidden one: a kill at any step leaves a replacement folder of ours or a
// hidden one that `removeUnplacedFolders` clears, never a folder without the marker in the
// replacement's place, which would stop every later replacement as somebody else's.
void removeReplacementFolder(const fs::path& replacement) {
    openToOwner(replacement);  // sealed for a swap, it has the old set's mode, which may forbid writing
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(replacement)) {
        if (entry.path().filename() != SetReplacement::markerName) entries.push_back(entry.path());
    }
    for (const auto& entry : entries) {
        removeTree(entry);
        passStep();
    }
    const fs::path hidden = makeHiddenFolder(replacement, "cannot remove the replacement folder");
    passStep();
    fs::rename(replacement, hidden);  // takes the place of the empty folder just made
    passStep();
    removeUnplacedFolders(replacement);
    passStep();
}

// Removes a replacement folder of ours that will not be used, saying why in the log; one that
// cannot be removed yet stays for a later run, and the log says so.
void discardReplacement(const fs::path& replacement, const std::string& why) {
    try {
        removeReplacementFolder(replacement);
        downloadLogger().info("Removed " + shown(replacement) + ": " + why);
    } catch (const std::exception& error) {
        downloadLogger().warning("Cannot remove " + shown(replacement) + " yet: " + printableText(error.what()));
    }
}

// The replacement folder as step 1 leaves it: ours, holding resume sources only.
void prepareReplacementFolder(const fs::path& replacement, const ListedPlaces& places) {
    removeUnplacedFolders(replacement);
    if (!entryAt(replacement)) {
        makeReplacementFolder(replacement);
        return;
    }
    if (!holdsMarker(replacement)) throw SetReplacementError::foreignFolder(replacement);
    downloadLogger().info("Resuming the replacement in " + shown(replacement));
    reopenToResumeSources(replacement, places);
}

void requireWhole(const fs::path& replacement, const RepositoryListing& listing) {
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
        const std::string& relative = listing.relativePaths[i];
        const auto status = entryAt(RegistryPath::joinInside(replacement, relative));
        const std::int64_t size = listing.files[i].size;
        if (!status || !S_ISREG(status->st_mode) || (size >= 0 && status->st_size != size)) {
            throw SetReplacementError::incomplete(replacement, relative);
        }
    }
}

[[noreturn]] void refuseCarryOver(const fs::path& path, int error) {
    throw SetReplacementError::cannotCarryOver(path, std::strerror(error));
}

// A desktop user can give a file neither to another user nor to a group it is not in, so the
// copy of such a folder cannot look like it: the refusal names that as the cause, not just the
// system's word for it.
[[noreturn]] void refuseForeignOwner(const fs::path& from, const struct stat& status, int error) {
    const std::string cause =
        status.st_uid != ::geteuid()
            ? "it belongs to another user (uid " + std::to_string(status.st_uid) + "), and the copy cannot be given that owner"
            : "it belongs to a group this user is not in (gid " + std::to_string(status.st_gid) +
                  "), and the copy cannot be given that group";
    throw SetReplacementError::cannotCarryOver(from, cause + ": " + std::strerror(error));
}

// A folder made anew in the replacement ends with the old one's mode, owner and times; its
// content goes in first, since the mode may forbid writing.
void copyFolderAttributes(const fs::path& from, const struct stat& status, const fs::path& to) {
    if ((status.st_uid != ::geteuid() || status.st_gid != ::getegid()) &&
        ::lchown(to.c_str(), status.st_uid, status.st_gid) != 0) {
        refuseForeignOwner(from, status, errno);
    }
    if (::chmod(to.c_str(), status.st_mode & 07777) != 0) refuseCarryOver(from, errno);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) refuseCarryOver(from, errno);
}

// What the old set holds at a place the new set fills with a file goes with the old set: a
// folder there is not that file but somebody's own, and must not go with it.
void refuseFolderAtAFilesPlace(const fs::path& entry, const std::string& relative, const ListedPlaces& places) {
    if (places.stagingFolders.contains(relative) || !isRealFolder(entry)) return;
    throw SetReplacementError::cannotCarryOver(entry, "a folder stands where the set keeps a file: move it away");
}

void carryOverFolder(const fs::path& oldFolder, const fs::path& newFolder, const std::string& relativeFolder,
                     const ListedPlaces& places) {
    std::error_code error;
    fs::directory_iterator entries(oldFolder, error);
    if (error) refuseCarryOver(oldFolder, error.value());
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const std::string relative = joined(relativeFolder, name);
        if (places.covers(relative)) {
            refuseFolderAtAFilesPlace(entry.path(), relative, places);
            continue;
        }
        const auto status = entryAt(entry.path());
        if (!status) refuseCarryOver(entry.path(), errno);
        const fs::path target = newFolder / name;
        if (places.folders.contains(relative)) {
            // The listing puts a folder here; anything else the old set had in its place is the listing's.
            if (S_ISDIR(status->st_mode)) carryOverFolder(entry.path(), target, relative, places);
            continue;
        }
        if (S_ISDIR(status->st_mode)) {
            if (::mkdir(target.c_str(), 0700) != 0) refuseCarryOver(entry.path(), errno);
            passStep();
            carryOverFolder(entry.path(), target, relative, places);
            copyFolderAttributes(entry.path(), *status, target);
        } else if (::linkat(AT_FDCWD, entry.path().c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
            refuseCarryOver(entry.path(), errno);
        }
        downloadLogger().debug("Carried over " + printableText(relative));
        passStep();
    }
}

// A real folder takes a link's place: readers that reached the set through the link see the
// mode and times of the folder it led to (its owner stays the user's, who makes the new folder).
void giveLinkedFolderLook(const fs::path& link, const fs::path& replacement) {
    struct stat target {};
    if (::stat(link.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return;
    const timespec times[2] = {target.st_atim, target.st_mtim};
    if (::chmod(replacement.c_str(), target.st_mode & 07777) != 0 ||
        ::utimensat(AT_FDCWD, replacement.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        refuseCarryOver(link, errno);
    }
    downloadLogger().debug("Gave the replacement the mode and times of the folder " + shown(link) + " leads to");
    passStep();
}

// Just before the swap: the marker, rewritten whole, records which entry the old set is, and the
// new set's folder takes the old one's mode, owner and times (those of a link stay the link's).
void sealForSwap(const fs::path& replacement, const fs::path& repoFolder) {
    const auto oldSet = EntryIdentity::of(repoFolder);
    if (!oldSet) throw SetReplacementError::cannotSwap(repoFolder, std::strerror(errno));
    writeAtomically(replacement / SetReplacement::markerName,
                    std::string(kMarkerNote) + std::string(kOldSetLabel) + oldSet->text() + "\n");
    downloadLogger().debug("Recorded " + shown(repoFolder) + " in the marker as the set to replace");
    passStep();
    const auto status = entryAt(repoFolder);
    if (!status) refuseCarryOver(repoFolder, errno);
    if (S_ISLNK(status->st_mode)) {
        giveLinkedFolderLook(repoFolder, replacement);
        return;
    }
    if (!S_ISDIR(status->st_mode)) return;
    copyFolderAttributes(repoFolder, *status, replacement);
    downloadLogger().debug("Gave the replacement the mode, owner and times of " + shown(repoFolder));
    passStep();
}

// Removes the old set entry by entry, so that a log line marks each step; a link in the set's
// place goes as a link, and what it led to stays. Throws swappedOutStays naming what stays.
void removeOldSet(const fs::path& repoFolder, const fs::path& old) {
    try {
        if (isRealFolder(old)) {
            openToOwner(old);
            for (const auto& entry : fs::directory_iterator(old)) {
                removeTree(entry.path());
                downloadLogger().debug("Removed " + shown(entry.path()));
                passStep();
            }
        }
        removeTree(old);
        passStep();
    } catch (const fs::filesystem_error& error) {
        throw SetReplacementError::swappedOutStays(old, repoFolder, error.path1().string() + ": " + error.code().message());
    }
}

// The marker goes last. A set folder whose mode forbids writing (the old set's, which the new one
// took) is opened to its owner just for that; its mode and times are put back, so that the
// marker's removal shows in neither.
void removeMarker(const fs::path& repoFolder) {
    const fs::path marker = repoFolder / SetReplacement::markerName;
    const auto before = openToOwner(repoFolder);
    std::error_code error;
    removeTree(marker, error);
    if (before) {
        const timespec times[2] = {before->st_atim, before->st_mtim};
        if (::chmod(repoFolder.c_str(), before->st_mode & 07777) != 0 ||
            ::utimensat(AT_FDCWD, repoFolder.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            downloadLogger().warning("Cannot put back the mode and times of " + shown(repoFolder) + ": " + std::strerror(errno));
        }
    }
    passStep();
    if (error) downloadLogger().warning("Cannot remove " + shown(marker) + ": " + error.message());
}

// Step 5, under the lock of the set in use. The marker proves only what it records: what stands at
// the replacement's name goes only when it is the very old set the marker names.
void finishSwap(const fs::path& repoFolder) {
    if (!holdsMarker(repoFolder)) return;
    const fs::path replacement = SetReplacement::replacementFolder(repoFolder);
    if (isRecordedOldSet(repoFolder)) {
        removeOldSet(repoFolder, replacement);
    } else if (entryAt(replacement)) {
        downloadLogger().info("Clearing the marker in " + shown(repoFolder) + ": it does not name " + shown(replacement) +
                              " as the set it replaced, so that stays as it is");
    }
    removeMarker(repoFolder);
}

// Once the swap is done the new set is whole, whatever becomes of the old one: a load goes on.
void finishSwapOrWarn(const fs::path& repoFolder) {
    try {
        finishSwap(repoFolder);
    } catch (const SetReplacementError& error) {
        downloadLogger().warning(error.what());
    }
}

void swapIn(const fs::path& replacement, const fs::path& repoFolder) {
    try {
        exchangeEntries(replacement, repoFolder);
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::cross_device_link) throw SetReplacementError::cannotSwap(repoFolder, error.code().message());
        // A folder of an overlay's lower layer never moves, so no later run can swap this copy in either.
        discardReplacement(replacement, "it cannot be swapped in");
        throw SetReplacementError::cannotSwap(
            repoFolder, repoFolder.string() +
                            " is on a file system that cannot swap it in place, as a container image's lower layer is: "
                            "copy the set folder to a place of its own, or remove it so that it is fetched anew");
    }
    downloadLogger().info("Swapped the replacement in for " + shown(repoFolder));
    passStep();
}

}  // namespace

fs::path SetReplacement::replacementFolder(const fs::path& repoFolder) { return repoFolder.string() + ".replacement"; }

void SetReplacement::replace(const fs::path& repoFolder, const RepositoryListing& listing, const Fetch& fetch) {
    finishSwap(repoFolder);
    const fs::path replacement = replacementFolder(repoFolder);
    const ListedPlaces places(listing);
    prepareReplacementFolder(replacement, places);
    fetch(replacement);
    requireWhole(replacement, listing);
    std::optional<RepositoryLock> newSetLock;
    try {
        if (isRealFolder(repoFolder)) carryOverFolder(repoFolder, replacement, "", places);
        newSetLock.emplace(replacement);
        sealForSwap(replacement, repoFolder);
        swapIn(replacement, repoFolder);
    } catch (...) {
        newSetLock.reset();
        try {
            if (entryAt(replacement)) reopenToResumeSources(replacement, places);
        } catch (const std::exception& error) {
            downloadLogger().warning("Cannot clear " + shown(replacement) + " yet: " + printableText(error.what()));
        }
        throw;
    }
    finishSwapOrWarn(repoFolder);
}

void SetReplacement::finishInterrupted(const fs::path& repoFolder, std::stop_token stop) {
    if (!holdsMarker(repoFolder)) return;
    const RepositoryLock lock(repoFolder, std::move(stop));
    downloadLogger().info("Finishing the replacement of " + shown(repoFolder));
    finishSwapOrWarn(repoFolder);
}

fs::path SetReplacement::lockedFolder(const fs::path& repoFolder) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(repoFolder, error))) return repoFolder;
    return fs::canonical(repoFolder.parent_path());
}

void SetReplacement::removeUnusedCopy(const fs::path& repoFolder, std::stop_token stop) {
    const fs::path replacement = replacementFolder(repoFolder);
    warnOfStrangerAtTheReplacementsPlace(repoFolder, replacement);
    if (!isUnusedCopy(repoFolder, replacement) && unplacedFolders(replacement).empty()) return;
    try {
        const RepositoryLock lock(lockedFolder(repoFolder), std::move(stop));
        removeUnplacedFolders(replacement);
        if (isUnusedCopy(repoFolder, replacement)) discardReplacement(replacement, shown(repoFolder) + " loads without it");
    } catch (const CancellationError&) {
        // The set is loaded; the copy waits for the next load.
    } catch (const std::exception& error) {
        downloadLogger().warning("Cannot remove " + shown(replacement) + " yet: " + printableText(error.what()));
    }
}

void SetReplacement::removeLeftovers(const fs::path& repoFolder) {
    const fs::path replacement = replacementFolder(repoFolder);
    if (holdsMarker(replacement) || isRecordedOldSet(repoFolder)) {
        std::error_code error;
        removeTree(replacement, error);
        if (error) downloadLogger().warning("Cannot remove " + shown(replacement) + ": " + printableText(error.message()));
    }
    removeUnplacedFolders(replacement);
}

}  // namespace sonalith
