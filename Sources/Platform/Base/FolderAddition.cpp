#include "Platform/Base/FolderAddition.hpp"

#include "Platform/Base/AdditionHolder.hpp"
#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/EntryIdentity.hpp"
#include "Platform/Base/FolderLock.hpp"
#include "Platform/Base/PlaceNamedError.hpp"
#include "Platform/Base/SameContent.hpp"
#include "Platform/Base/SignalRemoval.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/TreeStamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

std::error_code errnoCode(int number) { return {number, std::generic_category()}; }

// `folder` without a trailing separator, so that "m/" names the entry "m" of its parent.
fs::path withoutTrailingSeparator(const fs::path& folder) {
    return !folder.has_filename() && folder.has_relative_path() ? folder.parent_path() : folder;
}

// The folder the entries go into, and whether it is there yet: `folder` when nothing is there,
// else the folder it is or leads to, by its canonical name.
struct Target {
    fs::path path;
    bool exists;
};

Target additionTarget(const fs::path& folder) {
    const fs::path plain = withoutTrailingSeparator(folder);
    struct stat status {};
    if (lstat(plain.c_str(), &status) != 0) {
        if (errno != ENOENT) throw fs::filesystem_error("cannot add to the folder", folder, errnoCode(errno));
        return {plain, false};
    }
    if (S_ISLNK(status.st_mode) && stat(plain.c_str(), &status) != 0) {
        if (errno == ENOENT) throw FolderAdditionError::danglingLink(folder, fs::read_symlink(plain));
        if (errno == ELOOP) throw FolderAdditionError::linkLoop(folder, fs::read_symlink(plain));
        throw fs::filesystem_error("cannot follow the symbolic link", folder, errnoCode(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw fs::filesystem_error(std::string("cannot add to the folder: it is ") +
                                       (S_ISREG(status.st_mode) ? "a file" : "not a folder"),
                                   folder, std::make_error_code(std::errc::not_a_directory));
    }
    return {fs::canonical(plain), true};
}

bool holds(const fs::path& folder, const std::string& name) {
    struct stat status {};
    return lstat((folder / name).c_str(), &status) == 0;
}

// The shared rename that never replaces, as 0, EEXIST or the errno of another failure, so that a
// failed move can undo those before it.
int moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    try {
        return placeIfAbsent(from, to) ? 0 : EEXIST;
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
}

// The names of the group that the folder holds with other content, and what of them could not
// be read: what refuses the group.
class Differences {
public:
    // Whether the target's `name` has the very content of the finished folder's; if not, it is
    // noted, named in the folder as the caller gave it.
    bool isSame(const fs::path& folder, const fs::path& target, const fs::path& finished, const std::string& name) {
        const ContentComparison comparison = compareContent(target / name, finished / name);
        if (comparison.outcome == ContentComparison::Outcome::same) return true;
        names_.push_back(name);
        if (comparison.outcome == ContentComparison::Outcome::unreadable) {
            const fs::path held = folder / name;
            unreadable_.push_back({comparison.unreadablePart.empty() ? held : held / comparison.unreadablePart,
                                   comparison.reason});
        }
        return false;
    }

    bool isEmpty() const { return names_.empty(); }
    FolderAdditionError refusal(const fs::path& folder) const {
        return FolderAdditionError::entriesExist(folder, names_, unreadable_);
    }

private:
    std::vector<std::string> names_;
    std::vector<UnreadableEntry> unreadable_;
};

// The entries of the holder's finished folder that `target` lacks. One it holds with the very
// content counts as added already; one that differs refuses the group.
std::vector<std::string> entriesToMove(const fs::path& folder, const AdditionHolder& holder, const fs::path& target) {
    std::vector<std::string> missing;
    Differences differences;
    for (const std::string& name : holder.finishedNames()) {
        if (!holds(target, name)) {
            missing.push_back(name);
        } else {
            differences.isSame(folder, target, holder.finished(), name);
        }
    }
    if (!differences.isEmpty()) throw differences.refusal(folder);
    return missing;
}

// An entry this addition moved into the target: which entry of the file system it is, and its
// stamp (see treeStamp) as the holder held it, taken before the move, so that a change the user
// makes to it or anywhere inside it at any moment since, in place, shows.
struct MovedEntry {
    std::string name;
    EntryIdentity identity;
    std::optional<std::string> stamp;

    // What could not be stamped is never known to be unchanged.
    bool isUnchangedAt(const fs::path& path) const { return stamp && treeStamp(path) == stamp; }
};

// Takes an entry this addition moved in back into the finished folder, only while its name still
// stands for that very entry, unchanged: one the user put in its place since (saved over it, or
// removed it and wrote another), or wrote into in place, is theirs, and stays where it stands.
// Linux renames by name, never on condition of which entry a name stands for, so what stands
// there is looked at just before the rename, and what the rename took is looked at again after
// it: an entry put at the name in the instant between the look and the rename goes back at once,
// by a rename that never replaces. The window left is that instant twice over: only were another
// entry put at the name between the look and the rename, and yet another between the rename and
// the putting back, would the first stay in the holder and go with it. That takes two saves of
// that very name within the microseconds this undo lasts, which no user's editor makes; a save at
// any other moment is seen by the look and never touched.
void takeBack(const MovedEntry& moved, const fs::path& finished, const fs::path& target) {
    if (!moved.isUnchangedAt(target / moved.name)) return;
    if (moveWithoutReplacing(target / moved.name, finished / moved.name) != 0) return;
    passStep();
    const std::optional<EntryIdentity> taken = EntryIdentity::of(finished / moved.name);
    if (taken && taken->isSameAs(moved.identity)) return;
    if (moveWithoutReplacing(finished / moved.name, target / moved.name) == 0) passStep();
}

// Moves the entry `name` of the finished folder into the target, and notes it in `moved`. One
// that another writer put there meanwhile counts as added when it has the very content, as it
// would have before the moves began (a concurrent addition of the same group); else it refuses
// the group.
void moveEntryIn(const fs::path& folder, const fs::path& finished, const fs::path& target, const std::string& name,
                 std::vector<MovedEntry>& moved) {
    const std::optional<EntryIdentity> identity = EntryIdentity::of(finished / name);
    if (!identity) throw fs::filesystem_error("cannot move the entry into the folder", folder / name, errnoCode(errno));
    const std::optional<std::string> stamp = treeStamp(finished / name);
    const int failure = moveWithoutReplacing(finished / name, target / name);
    if (failure == 0) {
        moved.push_back({name, *identity, stamp});
        passStep();
        return;
    }
    if (failure != EEXIST) {
        throw fs::filesystem_error("cannot move the entry into the folder", folder / name, errnoCode(failure));
    }
    Differences differences;
    if (!differences.isSame(folder, target, finished, name)) throw differences.refusal(folder);
}

// Moves each entry of the holder's finished folder that `target` lacks into it, all or none, and
// returns the names it moved.
std::vector<std::string> moveEntriesIn(const fs::path& folder, const AdditionHolder& holder, const fs::path& target) {
    const fs::path finished = holder.finished();
    std::vector<MovedEntry> moved;
    try {
        for (const std::string& name : entriesToMove(folder, holder, target)) {
            moveEntryIn(folder, finished, target, name, moved);
        }
    } catch (...) {
        for (auto entry = moved.rbegin(); entry != moved.rend(); ++entry) takeBack(*entry, finished, target);
        throw;
    }
    std::vector<std::string> names;
    for (const MovedEntry& entry : moved) names.push_back(entry.name);
    return names;
}

// A target that is not there yet is the finished folder renamed, in one step; one that another
// writer made meanwhile is added to as any other. Returns the names moved in. Additions to one
// folder take turns from the look at the first entry to the last move or undo, by the folder's
// lock: so no addition counts an entry as added while another that may still take it back is at
// work. The lock is waited for before `onSignal` (if given) holds the signals, so that a signal
// still ends an addition that waits on another.
std::vector<std::string> putInPlace(const fs::path& folder, const AdditionHolder& holder, const Target& target,
                                    SignalRemoval* onSignal) {
    std::optional<SignalRemoval::Held> held;
    if (!target.exists) {
        if (onSignal != nullptr) held.emplace(*onSignal);
        const std::vector<std::string> names = holder.finishedNames();
        const int failure = moveWithoutReplacing(holder.finished(), target.path);
        if (failure == 0) {
            passStep();
            return names;
        }
        if (failure != EEXIST) {
            throw fs::filesystem_error("cannot move the folder into place", folder, errnoCode(failure));
        }
        held.reset();
    }
    const fs::path into = target.exists ? target.path : additionTarget(folder).path;
    const FolderLock lock = FolderLock::waitFor(into, folder);
    if (onSignal != nullptr) held.emplace(*onSignal);
    return moveEntriesIn(folder, holder, into);
}

// A place where holders of additions to `folder` lie: inside the target when it is there, and
// beside the name `folder` gives, where they lie while it is not; with the target's name as the
// marks there give it, and the place as the caller would name it.
struct HolderPlace {
    fs::path path;
    fs::path shownAs;
    std::string targetName;
    bool isInside;
};

HolderPlace besidePlace(const fs::path& plain) {
    const fs::path parent = plain.has_parent_path() ? plain.parent_path() : ".";
    return {parent, parent, plain.filename().string(), false};
}

std::vector<HolderPlace> holderPlaces(const fs::path& folder, const Target& target) {
    const fs::path plain = withoutTrailingSeparator(folder);
    std::vector<HolderPlace> places;
    if (target.exists) places.push_back({target.path, plain, target.path.filename().string(), true});
    const std::string name = plain.filename().string();
    if (!name.empty() && name != "." && name != "..") places.push_back(besidePlace(plain));
    return places;
}

// Whether a rename can take an entry from `from` to `to`: both on one mount (by its id where the
// system gives one, else by the file system), as a rename never crosses mounts.
bool areOnOneMount(const fs::path& from, const fs::path& to) {
    struct statx first {}, second {};
    if (::statx(AT_FDCWD, from.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &first) != 0 ||
        ::statx(AT_FDCWD, to.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &second) != 0) {
        return false;
    }
    if ((first.stx_mask & second.stx_mask & STATX_MNT_ID) != 0) return first.stx_mnt_id == second.stx_mnt_id;
    return first.stx_dev_major == second.stx_dev_major && first.stx_dev_minor == second.stx_dev_minor;
}

// The names of its group that a cut-short addition had moved in itself: those its finished folder
// no longer holds.
std::vector<std::string> namesMovedIn(const AdditionHolder& holder) {
    const std::vector<std::string> left = holder.finishedNames();
    std::vector<std::string> moved;
    for (const std::string& name : holder.recordedGroup()) {
        if (std::find(left.begin(), left.end(), name) == left.end()) moved.push_back(name);
    }
    return moved;
}

// A group that this addition finished first, and the stamp of each of its entries as the target
// held it once the group was whole, when each is known to be the very one that group's addition
// wrote: then, and while none has changed since, the target holds that group whole.
struct FinishedLeftover {
    FinishedGroup group;
    fs::path target;
    std::optional<std::map<std::string, std::string>> stamps;

    bool isStillWhole() const {
        if (!stamps) return false;
        for (const auto& [name, stamp] : *stamps) {
            if (treeStamp(target / name) != stamp) return false;
        }
        return true;
    }
};

// The stamps of the group's entries the target holds, when each is the very one the group's
// addition wrote: those it had moved in itself unchanged since (by the stamps it recorded before
// any move), the rest as this addition just moved them in or found them with the very content.
std::optional<std::map<std::string, std::string>> stampsOfWholeGroup(const AdditionHolder& holder,
                                                                      const fs::path& target,
                                                                      const std::vector<std::string>& movedBefore) {
    std::map<std::string, std::string> stamps;
    for (const std::string& name : holder.recordedGroup()) {
        const std::optional<std::string> stamp = treeStamp(target / name);
        if (!stamp) return std::nullopt;
        if (std::find(movedBefore.begin(), movedBefore.end(), name) != movedBefore.end()) {
            const auto recorded = holder.recordedStamps().find(name);
            if (recorded == holder.recordedStamps().end() || recorded->second != *stamp) return std::nullopt;
        }
        stamps.emplace(name, *stamp);
    }
    return stamps;
}

// Moves in the rest of a group that a cut-short addition wrote whole, and returns that group,
// unless the target already held all of it.
std::optional<FinishedLeftover> finishGroup(const fs::path& folder, const AdditionHolder& holder, const Target& target,
                                            const fs::path& shownHolder) {
    FinishedGroup group{holder.mark().family, holder.recordedGroup(), namesMovedIn(holder)};
    try {
        if (putInPlace(folder, holder, target, nullptr).empty()) return std::nullopt;
    } catch (const FolderAdditionError& error) {
        if (error.kind != FolderAdditionError::Kind::entriesExist) throw;
        throw FolderAdditionError::cutShortLeftover(folder, shownHolder, error.names, error.unreadable);
    }
    std::optional<std::map<std::string, std::string>> stamps = stampsOfWholeGroup(holder, target.path, group.addedBefore);
    return FinishedLeftover{std::move(group), target.path, std::move(stamps)};
}

void tellLeftAside(const LeftAsideReport& report, const fs::path& shown, LeftAside::Reason reason) {
    if (report) report(LeftAside{shown, reason});
}

// Finishes what a holder that no addition works in any more shows, and returns the group it
// finished, if any. A group not written whole is thrown away, and so is one whose every entry the
// target already holds with the very content (a duplicate of another addition's), which leaves
// nothing to finish and is not told as finished. One that can no longer be moved into the
// target, as the target now lies on another mount, is left aside as it is: the new group goes in
// instead, and the leftover holds nothing that one does not. What is of a holder's shape but not
// provably a leftover of this user's for `folder` is left as it is too.
std::optional<FinishedLeftover> finishLeftover(const fs::path& folder, const HolderPlace& place,
                                               const std::string& name, const LeftAsideReport& report) {
    AdditionHolder::Leftover leftover = AdditionHolder::takeLeftover(place.path / name, place.isInside, place.targetName);
    if (!leftover.holder) {
        if (!leftover.isInUse) tellLeftAside(report, place.shownAs / name, LeftAside::Reason::notProvablyOurs);
        return std::nullopt;
    }
    AdditionHolder& holder = *leftover.holder;
    std::optional<FinishedLeftover> group;
    if (holder.isWrittenWhole()) {
        const Target target = additionTarget(folder);
        if (target.exists && !areOnOneMount(holder.finished(), target.path)) {
            tellLeftAside(report, place.shownAs / name, LeftAside::Reason::targetOnAnotherMount);
            return std::nullopt;
        }
        group = finishGroup(folder, holder, target, place.shownAs / name);
    }
    holder.remove();
    return group;
}

std::vector<FinishedLeftover> finishCutShortAdditions(const fs::path& folder, const LeftAsideReport& report) {
    std::vector<FinishedLeftover> finished;
    for (const HolderPlace& place : holderPlaces(folder, additionTarget(folder))) {
        for (const std::string& name : AdditionHolder::removeEndedPendingHolders(place.path, place.targetName)) {
            tellLeftAside(report, place.shownAs / name, LeftAside::Reason::notProvablyOurs);
        }
        for (const std::string& name : AdditionHolder::holderNamesIn(place.path, place.targetName)) {
            if (std::optional<FinishedLeftover> group = finishLeftover(folder, place, name, report)) {
                finished.push_back(std::move(*group));
            }
        }
    }
    return finished;
}

// The holder is gone once the addition fails, so a failure in it is told as one of the folder.
void fillNamingFolder(const fs::path& folder, const fs::path& filling, const std::function<void(const fs::path&)>& fill) {
    try {
        fill(filling);
    } catch (const fs::filesystem_error& error) {
        throw namingPlace(error, filling, folder);
    }
}

void addGroup(const fs::path& folder, const std::string& family, const std::function<void(const fs::path&)>& fill) {
    const Target target = additionTarget(folder);
    const HolderPlace place = target.exists ? holderPlaces(folder, target).front() : besidePlace(target.path);
    SignalRemoval onSignal;
    AdditionHolder holder =
        AdditionHolder::make(place.path, place.shownAs, {place.isInside, place.targetName, family});
    onSignal.removeOnSignal(holder.path(), AdditionHolder::partsInRemovalOrder(), AdditionHolder::kPendingSuffix);
    try {
        fillNamingFolder(folder, holder.filling(), fill);
        holder.markWrittenWhole(folder);
        putInPlace(folder, holder, target, &onSignal);
    } catch (...) {
        const SignalRemoval::Held held(onSignal);
        holder.remove();
        throw;
    }
    const SignalRemoval::Held held(onSignal);
    holder.remove();
}

// "; <path> could not be read (<reason>)" for each, so that the user can mend what stops a read
// rather than take the entry for another.
std::string unreadableText(const std::vector<UnreadableEntry>& unreadable) {
    std::string text;
    for (const UnreadableEntry& entry : unreadable) {
        text += "; " + entry.path.string() + " could not be read (" + entry.reason.message() + ")";
    }
    return text;
}

}  // namespace

std::string listedNames(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

FolderAdditionError::FolderAdditionError(Kind kind, fs::path folder, std::vector<std::string> names, fs::path target,
                                         const std::string& message)
    : SonalithError(message), kind(kind), folder(std::move(folder)), names(std::move(names)), target(std::move(target)) {}

FolderAdditionError FolderAdditionError::entriesExist(fs::path folder, std::vector<std::string> names,
                                                     std::vector<UnreadableEntry> unreadable) {
    const std::string message = folder.string() + " already holds " + listedNames(names) + unreadableText(unreadable);
    FolderAdditionError error{Kind::entriesExist, std::move(folder), std::move(names), {}, message};
    error.unreadable = std::move(unreadable);
    return error;
}

FolderAdditionError FolderAdditionError::danglingLink(fs::path folder, fs::path target) {
    const std::string message = folder.string() + " is a symbolic link to " + target.string() + ", which does not exist";
    return {Kind::danglingLink, std::move(folder), {}, std::move(target), message};
}

FolderAdditionError FolderAdditionError::linkLoop(fs::path folder, fs::path target) {
    const std::string message =
        folder.string() + " is a symbolic link to " + target.string() + ", in a chain of symbolic links that loops";
    return {Kind::linkLoop, std::move(folder), {}, std::move(target), message};
}

FolderAdditionError FolderAdditionError::cutShortLeftover(fs::path folder, fs::path leftover,
                                                          std::vector<std::string> names,
                                                          std::vector<UnreadableEntry> unreadable) {
    const std::string message = leftover.string() + " holds the rest of an addition to " + folder.string() +
                                " that was cut short, which " + folder.string() + " cannot take: it already holds " +
                                listedNames(names) + unreadableText(unreadable);
    FolderAdditionError error{Kind::cutShortLeftover, std::move(folder), std::move(names), {}, message};
    error.leftover = std::move(leftover);
    error.unreadable = std::move(unreadable);
    return error;
}

void addEntriesToFolder(const fs::path& folder, const std::string& family,
                        const std::function<void(const fs::path&)>& fill, const LeftAsideReport& reportLeftAside) {
    if (family.size() > AdditionHolder::kMaxFamilyBytes) {
        throw std::invalid_argument("the family of an addition takes at most " +
                                    std::to_string(AdditionHolder::kMaxFamilyBytes) + " bytes (got " +
                                    std::to_string(family.size()) + ")");
    }
    const std::vector<FinishedLeftover> finished = finishCutShortAdditions(folder, reportLeftAside);
    try {
        addGroup(folder, family, fill);
    } catch (FolderAdditionError& error) {
        if (error.kind != FolderAdditionError::Kind::entriesExist) throw;
        for (const FinishedLeftover& leftover : finished) {
            if (leftover.isStillWhole()) error.finishedGroups.push_back(leftover.group);
        }
        throw;
    }
}

}  // namespace sonalith
