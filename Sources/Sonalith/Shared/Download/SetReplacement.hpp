#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/Shared/Download/RepositoryListing.hpp"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace sonalith {

// Why a set was not repaired, or not yet.
class SetReplacementError : public SonalithError {
public:
    enum class Kind {
        foreignFolder,  // "<path> is in the way of the replacement and was not made by it: move it away"
        copiedFolder,   // "<path> is a copy of a folder a repair was fetched into, not that folder: …"
        incomplete,     // "the replacement is missing <name> or holds it at another size than listed"
        cannotRepairAt,  // "cannot repair the set at <path>: <reason>" (nothing in the set changed)
        cannotFinish,    // "cannot finish the repair at <path>: <reason>; …" (the record stays)
        cannotSwap,      // "cannot swap the replacement in: <reason>" (a set folder that is a link)
        interrupted,     // "<folder> was left part way through a repair, and the files fetched for it are gone: …"
    };

    static SetReplacementError foreignFolder(std::filesystem::path path);
    static SetReplacementError copiedFolder(std::filesystem::path path);
    static SetReplacementError incomplete(std::filesystem::path path, const std::string& name);
    static SetReplacementError cannotRepairAt(std::filesystem::path path, const std::string& reason);
    static SetReplacementError cannotFinish(std::filesystem::path path, const std::string& reason);
    static SetReplacementError cannotSwap(std::filesystem::path path, const std::string& reason);
    static SetReplacementError interrupted(std::filesystem::path repoFolder, const std::string& reason);

    Kind kind;
    std::filesystem::path path;
    std::string reason;  // cannotRepairAt, cannotFinish, cannotSwap, interrupted: the reason as given

private:
    SetReplacementError(Kind kind, std::filesystem::path path, const std::string& message, std::string reason = {});
};

// Repairs a set whose models fail to load by putting the registry's files in place, where they
// stand in the set's folder, one rename each. Nothing else of the folder is touched: the user's
// own entries, at any depth and inside bundle folders too, are never moved, linked, copied,
// chmodded or removed, so no program that holds one of them, or a folder of the set, open can lose
// a save. The set folder itself never moves and keeps its owner and mode.
//
// The steps, under the set's RepositoryLock, each passing the step hook (Platform/Base/StepHook)
// after every change on disk, and what a kill after each leaves to the next load:
//  1. Staging. "<folder>.replacement" is made with a token in it (RepairRecord), or one an
//     earlier run left is resumed: only a folder of this user's whose token names that very
//     folder counts as ours, never a folder holding anything else or a copy of ours (refused,
//     naming it). An empty folder of this user's, as a kill between the folder and its token
//     leaves, holds nothing to lose and is taken. `fetch` brings every listed file into it, and
//     each must be there at its listed size. Killed: the set is as it was; the next repair
//     resumes the fetch (a file fetched whole is kept, one cut short continues from its size), and
//     no load clears the folder before the whole set loads without it.
//  2. Checks, before the first change. Each listed file's place in the set is absent, a file or a
//     link (a link is replaced as a name, never written through); every folder on the way is a
//     real folder that this user may write in, or a read-only one of the user's own, on the
//     staging folder's file system, and no place is one the kernel would keep from a rename
//     whatever its folder's mode (immutable or append-only, another user's in another user's
//     sticky folder). Anything else is refused, naming it. The token is then sealed:
//     it lists the files and each read-only folder the renames will open, with its mode.
//     Killed: as after step 1.
//  3. Record. The sealed token is written into the set as its record. From here on no load reads
//     the set until the record is gone. Killed: the next load rolls forward (step 4 on).
//  4. Renames. Each staged file is renamed over its place, in the listing's order, missing folders
//     made on the way; a read-only folder of the user's is opened to its owner just for the
//     rename (with the sticky bit, which no `chmod u+w` gives) and given back its mode. Killed:
//     the next load renames what the staging folder still holds, and gives back its mode to the
//     one folder still at the opened mode (one the user changed since stays as the user set it).
//  5. Finish. The record goes; then from the staging folder only what this repair put there (the
//     listed files, transfer state with its temporaries), then the token, and the folder itself.
//     Anything else in it stays, and so does the token, which keeps the folder ours for the next
//     repair; one warning names what stays. Killed: the next load finishes this step (an empty
//     folder left between the token and the folder goes once the set loads).
// A record whose staging folder is gone, or holds another token, means the set must be fetched
// again: the next load does so before it reads the set (and fails, saying why, where it may not
// go online); nothing else is touched but a mode the repair set. A record of another format, cut
// short, or of another user
// is never acted on: one warning says what it is and what to do, and a repair is refused for it.
// A set folder that is a symbolic link is not written through either: the staging folder, given
// the mode of the folder the link led to (with its owner's rights, which the token's removal
// needs), takes the link's place in one exchange, and the link goes (what it led to stays as it
// is). Killed after the exchange, the next load removes the link and the token.
class SetReplacement {
public:
    using Fetch = std::function<void(const std::filesystem::path& into)>;

    // Runs the steps for `repoFolder` with `listing`, the caller holding the lock of
    // `lockedFolder(repoFolder)`. A repair a kill left pending is finished first; when it could
    // be, that is all. Throws SetReplacementError, what `fetch` throws, or
    // std::filesystem::filesystem_error naming the path when the staging folder's token cannot be
    // written.
    static void replace(const std::filesystem::path& repoFolder, const RepositoryListing& listing, const Fetch& fetch);

    // What a repair cut short by a kill leaves for the next load.
    enum class Pending {
        none,     // nothing, or what there was is finished: the set may be read
        refetch,  // the record's staged files are gone: the set must be fetched again first
    };

    // Finishes a repair of `repoFolder` that a kill cut short, taking the lock when there is
    // something to finish. Throws SetReplacementError::cannotFinish when a rename fails, and what
    // taking the lock throws.
    static Pending finishInterrupted(const std::filesystem::path& repoFolder, std::stop_token stop = {});
    // The same, for a caller that holds the lock already.
    static Pending finishInterruptedHoldingLock(const std::filesystem::path& repoFolder);

    // Removes what a refused or cut-short repair left in the staging folder once the whole set
    // loads without it (repaired by hand, or fetched anew): call it only after a load of every
    // bundle of the set, never after one of part of it. Only what a repair put there, and only from
    // a staging folder of ours (or an empty folder of this user's) while no record is pending,
    // under the set's lock. Never throws: what cannot go yet is named in the log. Anything else at
    // the staging folder's place is left as it is, with a warning naming it, since the next repair
    // of the set is refused until it is moved away.
    static void removeUnusedCopy(const std::filesystem::path& repoFolder, std::stop_token stop = {});

    // The folder whose RepositoryLock guards a repair of `repoFolder`: the folder itself, or, for
    // a link, the folder the link is in (a link cannot be locked). Throws
    // std::filesystem::filesystem_error when that folder cannot be resolved.
    static std::filesystem::path lockedFolder(const std::filesystem::path& repoFolder);

    // Removes from the staging folder beside `repoFolder` what a repair put there, when it is ours.
    static void removeLeftovers(const std::filesystem::path& repoFolder);

    static std::filesystem::path replacementFolder(const std::filesystem::path& repoFolder);
    // The name of the token in the staging folder and of the record in the set.
    static constexpr const char* markerName = ".sonalith-replacement";
};

}  // namespace sonalith
