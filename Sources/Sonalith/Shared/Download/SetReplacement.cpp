#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/EntryIdentity.hpp"
#include "Platform/Base/OwnLeftover.hpp"
#include "Platform/Base/OwnerAccess.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeRemoval.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"
#include "Sonalith/Shared/Download/RepositoryLock.hpp"
#include "Sonalith/Shared/Download/SwappedOutSet.hpp"
#include "Sonalith/Shared/Download/ListedPlaces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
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
// record of the swap (SwapRecord): which entry the old set is, and what of it is whose. The
// record names every entry of the user's that was carried over, so its bound is far past any set.
constexpr std::size_t kMarkerBytes = std::size_t{64} << 20;
constexpr std::string_view kMarkerNote =
    "A model set being fetched to replace the folder beside it; the next load finishes or clears it.\n";

// The marker's text. A marker proves something only in a folder of this user's, and only when it
// is this user's file.
std::optional<std::string> markerIn(const fs::path& folder) {
    if (!isOwnFolder(folder)) return std::nullopt;
    return readOwnRecord(folder / SetReplacement::markerName, kMarkerBytes);
}

bool holdsMarker(const fs::path& folder) { return markerIn(folder).has_value(); }

// The record of the swap that the marker in `folder` holds; nothing for a marker that holds none
// (one made before the swap was prepared, or by an earlier version) or is not this user's.
std::optional<SwapRecord> swapRecordIn(const fs::path& folder) {
    const auto text = markerIn(folder);
    return text ? SwapRecord::parse(*text) : std::nullopt;
}

// Whether what stands at the replacement's name beside `repoFolder` is the very old set that
// `record` names. The old set's inode stays in use until the marker is gone (see finishSwap), so
// no entry made later can have it while the record names it, even where no birth time is kept.
bool isRecordedOldSet(const fs::path& repoFolder, const std::optional<SwapRecord>& record) {
    const auto standing = EntryIdentity::of(SetReplacement::replacementFolder(repoFolder));
    return record && standing && standing->isSameAs(record->oldSet);
}

// What stands at the replacement's place without being ours (no folder of this user's holding a
// marker of this user's, nor the old set that the set's marker names) stays as it is, and the next
// replacement is refused for it: a load that finds it, with the set loading, says so in advance.
void warnOfStrangerAtTheReplacementsPlace(const fs::path& repoFolder, const fs::path& replacement) {
    if (!entryAt(replacement) || holdsMarker(replacement) || isRecordedOldSet(repoFolder, swapRecordIn(repoFolder))) return;
    downloadLogger().warning(shown(replacement) + " is not a replacement this service made, so it is left as it is; " +
                             "a later replacement of " + shown(repoFolder) + " is refused until it is moved away");
}

// What a replacement refused or cut short leaves for the next to resume from: a folder of this
// user's holding a marker of this user's, beside a set that holds none (else it is the old set).
bool isUnusedCopy(const fs::path& repoFolder, const fs::path& replacement) {
    return holdsMarker(replacement) && !holdsMarker(repoFolder);
}

std::string joined(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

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

bool isOwnLink(const fs::path& path) {
    const auto status = entryAt(path);
    return status && S_ISLNK(status->st_mode) && status->st_uid == ::geteuid();
}

// A folder a killed `makeReplacementFolder` or `removeReplacementFolder` left under its hidden
// name holds the marker at most; the old set that `moveAside` put there holds nothing, or is the
// link that stood for the set.
std::vector<fs::path> unplacedFolders(const fs::path& replacement) {
    const std::string prefix = "." + replacement.filename().string() + ".";
    std::vector<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(replacement.parent_path(), error)) {
        const fs::path folder = entry.path();
        const std::string name = folder.filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        if (isOwnLink(folder)) {
            folders.push_back(folder);
            continue;
        }
        if (!isOwnFolder(folder)) continue;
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

// Each entry of the user's that the carry-over linked into the new set, by its place, as it was
// linked: the record by which the old set is settled after the swap.
using CarriedEntries = std::map<std::string, CarriedEntry>;

// Links what the old folder holds beyond the listing into the new one; false when the old folder
// is gone (the user moved or removed it meanwhile: the settling after the swap carries over what
// it became).
bool carryOverFolder(const fs::path& oldFolder, const fs::path& newFolder, const std::string& relativeFolder,
                     const ListedPlaces& places, CarriedEntries& carried) {
    std::error_code error;
    fs::directory_iterator entries(oldFolder, error);
    if (error.value() == ENOENT) return false;
    if (error) refuseCarryOver(oldFolder, error.value());
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const std::string relative = joined(relativeFolder, name);
        if (places.covers(relative)) {
            refuseFolderAtAFilesPlace(entry.path(), relative, places);
            continue;
        }
        const auto status = entryAt(entry.path());
        if (!status && errno == ENOENT) continue;  // gone since it was listed
        if (!status) refuseCarryOver(entry.path(), errno);
        const fs::path target = newFolder / name;
        if (places.folders.contains(relative)) {
            // The listing puts a folder here; anything else the old set had in its place is the listing's.
            if (S_ISDIR(status->st_mode)) carryOverFolder(entry.path(), target, relative, places, carried);
            continue;
        }
        if (S_ISDIR(status->st_mode)) {
            if (::mkdir(target.c_str(), 0700) != 0) refuseCarryOver(entry.path(), errno);
            passStep();
            if (!carryOverFolder(entry.path(), target, relative, places, carried)) {
                removeTree(target);
                passStep();
                continue;
            }
            copyFolderAttributes(entry.path(), *status, target);
        } else {
            if (::linkat(AT_FDCWD, entry.path().c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
                if (errno == ENOENT) continue;
                refuseCarryOver(entry.path(), errno);
            }
            // What was linked, whatever stands at the old name by now.
            const auto linked = CarriedEntry::at(target);
            if (!linked) refuseCarryOver(entry.path(), errno);
            carried.emplace(relative, *linked);
        }
        downloadLogger().debug("Carried over " + printableText(relative));
        passStep();
    }
    return true;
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

FolderLook lookOf(const struct stat& status) { return {status.st_mode & 07777, status.st_atim, status.st_mtim}; }

// The look the new set's folder takes: the old folder's, or that of the folder a link led to.
std::optional<FolderLook> setFolderLook(const fs::path& repoFolder, const struct stat& status) {
    struct stat target {};
    if (S_ISDIR(status.st_mode)) return lookOf(status);
    if (S_ISLNK(status.st_mode) && ::stat(repoFolder.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        return lookOf(target);
    }
    return std::nullopt;
}

// Just before the swap: the marker, rewritten whole, records the swap (which entry the old set
// is, the look of its folder, the listing and what was carried over), and the new set's folder
// takes the old one's mode, owner and times (those of a link stay the link's).
void sealForSwap(const fs::path& replacement, const fs::path& repoFolder, const ListedPlaces& places,
                 CarriedEntries carried) {
    const auto oldSet = EntryIdentity::of(repoFolder);
    const auto status = entryAt(repoFolder);
    if (!oldSet || !status) throw SetReplacementError::cannotSwap(repoFolder, std::strerror(errno));
    const SwapRecord record{*oldSet, setFolderLook(repoFolder, *status), places.listed, std::move(carried)};
    const std::string marker = record.markerText(kMarkerNote);
    if (marker.size() > kMarkerBytes) {
        throw SetReplacementError::cannotCarryOver(repoFolder, "it holds more entries than one replacement can carry over");
    }
    writeAtomically(replacement / SetReplacement::markerName, marker);
    downloadLogger().debug("Recorded " + shown(repoFolder) + " in the marker as the set to replace");
    passStep();
    if (S_ISLNK(status->st_mode)) {
        giveLinkedFolderLook(repoFolder, replacement);
        return;
    }
    if (!S_ISDIR(status->st_mode)) return;
    copyFolderAttributes(repoFolder, *status, replacement);
    downloadLogger().debug("Gave the replacement the mode, owner and times of " + shown(repoFolder));
    passStep();
}

// Moves the emptied old set (a folder, or the link that stood for the set) under a hidden name,
// where `removeUnplacedFolders` clears it. It keeps its inode until the marker that names it is
// gone, so nothing made later at the replacement's name can pass for it.
void moveAside(const fs::path& old) {
    const fs::path hidden = makeHiddenFolder(old, "cannot remove the replaced set");
    passStep();
    if (isRealFolder(old)) {
        fs::rename(old, hidden);  // takes the place of the empty folder just made
    } else {
        fs::remove(hidden);
        if (!placeIfAbsent(old, hidden)) {
            throw fs::filesystem_error("cannot remove the replaced set", old, std::make_error_code(std::errc::file_exists));
        }
    }
    downloadLogger().debug("Moved the emptied " + shown(old) + " aside");
    passStep();
}

// Settles the old set into the new one and moves it aside. Throws swappedOutStays naming what stays.
void removeOldSet(const fs::path& repoFolder, const fs::path& old, const SwapRecord& record) {
    settleSwappedOutSet(old, repoFolder, record);
    try {
        moveAside(old);
    } catch (const fs::filesystem_error& error) {
        throw SetReplacementError::swappedOutStays(old, repoFolder, error.path1().string() + ": " + error.code().message());
    }
}

// The marker goes last but for the emptied old set under its hidden name. A set folder whose mode
// forbids writing (the old set's, which the new one took) is opened to its owner just for that;
// then it takes the look the record keeps, so that neither the marker's removal nor what the
// settling moved in shows, and a kill in this step is mended by the next.
void removeMarker(const fs::path& repoFolder, const std::optional<SwapRecord>& record) {
    const fs::path marker = repoFolder / SetReplacement::markerName;
    const auto before = openToOwner(repoFolder);
    if (before && (before->st_mode & S_IRWXU) != S_IRWXU) passStep();
    std::error_code error;
    removeTree(marker, error);
    std::optional<FolderLook> look = record ? record->setFolderLook : std::nullopt;
    if (!look && before) look = lookOf(*before);
    if (look) {
        const timespec times[2] = {look->accessed, look->modified};
        if (::chmod(repoFolder.c_str(), look->mode) != 0 ||
            ::utimensat(AT_FDCWD, repoFolder.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            downloadLogger().warning("Cannot put back the mode and times of " + shown(repoFolder) + ": " + std::strerror(errno));
        }
    }
    passStep();
    if (error) downloadLogger().warning("Cannot remove " + shown(marker) + ": " + error.message());
}

// Step 5, under the lock of the set in use. The marker proves only what it records: what stands at
// the replacement's name is settled and goes only when it is the very old set the marker names.
void finishSwap(const fs::path& repoFolder) {
    const auto marker = markerIn(repoFolder);
    if (!marker) return;
    const fs::path replacement = SetReplacement::replacementFolder(repoFolder);
    const auto record = SwapRecord::parse(*marker);
    if (isRecordedOldSet(repoFolder, record)) {
        removeOldSet(repoFolder, replacement, *record);
    } else if (entryAt(replacement)) {
        downloadLogger().info("Clearing the marker in " + shown(repoFolder) + ": it does not name " + shown(replacement) +
                              " as the set it replaced, so that stays as it is");
    }
    removeMarker(repoFolder, record);
    removeUnplacedFolders(replacement);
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
        CarriedEntries carried;
        if (isRealFolder(repoFolder)) carryOverFolder(repoFolder, replacement, "", places, carried);
        newSetLock.emplace(replacement);
        sealForSwap(replacement, repoFolder, places, std::move(carried));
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
    if (holdsMarker(replacement) || isRecordedOldSet(repoFolder, swapRecordIn(repoFolder))) {
        std::error_code error;
        removeTree(replacement, error);
        if (error) downloadLogger().warning("Cannot remove " + shown(replacement) + ": " + printableText(error.message()));
    }
    removeUnplacedFolders(replacement);
}

}  // namespace sonalith
