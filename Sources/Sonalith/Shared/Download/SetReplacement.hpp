#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/Shared/Download/RepositoryListing.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace sonalith {

// Why a set was kept instead of replaced. The set's folder is then as it was.
class SetReplacementError : public SonalithError {
public:
    enum class Kind {
        foreignFolder,    // "<path> is in the way of the replacement and was not made by it: move it away"
        incomplete,       // "the replacement is missing <name> or holds it at another size than listed"
        cannotCarryOver,  // "cannot carry <path> over into the replacement: <reason>"
        cannotSwap,       // "cannot swap the replacement in: <reason>"
        swappedOutStays,  // "<folder>.replacement is the copy of <folder> that a replacement swapped out, and it
                          // cannot be removed: <reason>; remove it by hand"
    };

    static SetReplacementError foreignFolder(std::filesystem::path path);
    static SetReplacementError incomplete(std::filesystem::path path, const std::string& name);
    static SetReplacementError cannotCarryOver(std::filesystem::path path, const std::string& reason);
    static SetReplacementError cannotSwap(std::filesystem::path path, const std::string& reason);
    static SetReplacementError swappedOutStays(std::filesystem::path path, const std::filesystem::path& repoFolder,
                                               const std::string& reason);

    Kind kind;
    std::filesystem::path path;

private:
    SetReplacementError(Kind kind, std::filesystem::path path, const std::string& message);
};

// Replaces a repository folder whose set fails to load by the registry's set, keeping everything
// the folder holds that the listing does not cover.
//
// The new set is built in "<folder>.replacement" beside the folder. That folder counts as the
// replacement's own only while it is a folder of this user's holding this user's file
// ".sonalith-replacement", which it gets before it takes that name; any other thing there is never
// used or removed, and the replacement is refused instead. The steps, each of which may be killed:
//  1. The replacement folder is made (mode 0700 while it is built), or one an earlier run left is
//     cleared of everything but what a download resumes from: a listed file at its listed size, a
//     partial transfer of one.
//  2. `fetch` brings every listed file into it; then each must be there at its listed size.
//  3. Everything the old folder holds beyond the listing, at any depth and of any type, is hard
//     linked into the same place in the new one (folders are made anew with their mode, owner and
//     times), so it stays the very same file. Transfer leftovers of listed files stay behind. A
//     folder where the new set keeps a file (a listed file, a transfer leftover of one, the
//     marker) is nobody's leftover: the replacement is refused, naming it. So is a folder of another
//     user, or of a group this user is not in (the set's folder included): a desktop user cannot
//     give the copy that owner, and the refusal names the owner as the cause.
//  4. The marker is rewritten whole to record the swap (SwapRecord: the old folder's identity and
//     look, the listing, and each entry of the user's that was linked over), and the new folder
//     takes the old one's mode, owner and times. The two folders swap names in one step. The
//     marker moves with the new set, and so tells any later run which entry beside it is the old
//     set: only that very entry, never another one made later at that name.
//  5. The old set is settled into the new one (SwappedOutSet): what the user saved into the set
//     meanwhile goes into the new set, and the rest is removed as its owner removes it (folders
//     that forbid writing are opened just before they are emptied). The emptied old folder moves
//     under a hidden name, keeping its inode until the marker is removed, and goes last; the set
//     folder takes the mode and times the record keeps.
// Until step 4's swap the old folder is untouched; a failure there clears the replacement folder
// back to its resume sources and leaves the old set in use, or removes it when the set's file
// system cannot swap the set in place (a folder of an overlay's lower layer, as in a container
// image), since no later run could use it. From the swap on the new set is whole; a kill during
// step 5 is finished by the next `finishInterrupted`. A marker that names no entry beside the set,
// or another one, is cleared with a log line and what stands there is left alone. A replacement
// folder that waits for a later run is removed by `removeUnusedCopy` once the set loads without it.
//
// Every step logs a line ("DownloadUtils"), debug lines for single entries, and passes the
// process's step hook after each change on disk (Platform/Base/StepHook).
class SetReplacement {
public:
    using Fetch = std::function<void(const std::filesystem::path& into)>;

    // Runs the steps for `repoFolder` (a folder, or a link to one: a link is swapped out as it
    // is, and what it leads to is left alone, nothing carried over from it). The caller holds the
    // folder's RepositoryLock (for a link, the lock of the folder the link is in); the new set's
    // folder is locked too from before the swap until the old set is gone. Throws
    // SetReplacementError, what `fetch` throws, or std::filesystem::filesystem_error naming the
    // path for a failure to make or clear the replacement folder. An old set of an earlier
    // replacement that still cannot be removed is refused first (swappedOutStays); one of this
    // replacement that cannot be removed is logged as a warning, and the new set is in place.
    static void replace(const std::filesystem::path& repoFolder, const RepositoryListing& listing, const Fetch& fetch);

    // Ends a replacement that was killed after its swap: removes the old set and the marker, or
    // logs as a warning why the old set cannot be removed (the set itself is whole). Does nothing,
    // and takes no lock, when `repoFolder` holds no marker of this user's. Throws what taking the
    // folder's RepositoryLock throws.
    static void finishInterrupted(const std::filesystem::path& repoFolder, std::stop_token stop = {});

    // Removes the replacement folder that a refused or cut-short replacement left beside
    // `repoFolder`, once the set loads without it (repaired by hand, or removed and fetched anew):
    // only a folder of this user's holding a marker of this user's, while the set holds none.
    // Takes the lock of `lockedFolder` when there is something to remove, so a replacement at work
    // is never touched. Never throws: a copy that cannot be removed yet is named in the log and
    // waits, as it does when `stop` ends the wait for the lock. Anything else at the replacement's
    // place (not ours, nor the old set the set's marker names) is left as it is, with a warning
    // naming it, since the next replacement of the set is refused until it is moved away.
    static void removeUnusedCopy(const std::filesystem::path& repoFolder, std::stop_token stop = {});

    // The folder whose RepositoryLock guards a replacement of `repoFolder`: the folder itself, or,
    // for a link, the folder the link is in (a link cannot be locked). Throws
    // std::filesystem::filesystem_error when that folder cannot be resolved.
    static std::filesystem::path lockedFolder(const std::filesystem::path& repoFolder);

    // Removes what a replacement of `repoFolder` left beside it, when the replacement made it: its
    // own replacement folder, or the old set that the marker in `repoFolder` names.
    static void removeLeftovers(const std::filesystem::path& repoFolder);

    static std::filesystem::path replacementFolder(const std::filesystem::path& repoFolder);
    static constexpr const char* markerName = ".sonalith-replacement";
};

}  // namespace sonalith
