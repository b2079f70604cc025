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
    };

    static SetReplacementError foreignFolder(std::filesystem::path path);
    static SetReplacementError incomplete(std::filesystem::path path, const std::string& name);
    static SetReplacementError cannotCarryOver(std::filesystem::path path, const std::string& reason);
    static SetReplacementError cannotSwap(std::filesystem::path path, const std::string& reason);

    Kind kind;
    std::filesystem::path path;

private:
    SetReplacementError(Kind kind, std::filesystem::path path, const std::string& message);
};

// Replaces a repository folder whose set fails to load by the registry's set, keeping everything
// the folder holds that the listing does not cover.
//
// The new set is built in "<folder>.replacement" beside the folder. That folder counts as the
// replacement's own only while it holds the file ".sonalith-replacement", which it gets before it
// takes that name; any other thing there is never used or removed, and the replacement is refused
// instead. The steps, each of which may be killed:
//  1. The replacement folder is made, or one an earlier run left is cleared of everything but what
//     a download resumes from: a listed file at its listed size, a partial transfer of one.
//  2. `fetch` brings every listed file into it; then each must be there at its listed size.
//  3. Everything the old folder holds beyond the listing, at any depth and of any type, is hard
//     linked into the same place in the new one (folders are made anew with their mode, owner and
//     times), so it stays the very same file. Transfer leftovers of listed files stay behind.
//  4. The two folders swap names in one step. The marker file moves with the new set, and so
//     tells any later run that the folder beside it is the old set.
//  5. The old set is removed, then the marker.
// Until step 4 the old folder is untouched; a failure there clears the replacement folder back to
// its resume sources and leaves the old set in use. From step 4 on the new set is whole; a kill
// during step 5 is finished by the next `finishInterrupted`.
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
    // path for a failure to make or clear the replacement folder.
    static void replace(const std::filesystem::path& repoFolder, const RepositoryListing& listing, const Fetch& fetch);

    // Ends a replacement that was killed after its swap: removes the old set and the marker. Does
    // nothing, and takes no lock, when `repoFolder` holds no marker. Throws what taking the
    // folder's RepositoryLock throws.
    static void finishInterrupted(const std::filesystem::path& repoFolder, std::stop_token stop = {});

    // Removes what a replacement of `repoFolder` left beside it, when the replacement made it.
    static void removeLeftovers(const std::filesystem::path& repoFolder);

    static std::filesystem::path replacementFolder(const std::filesystem::path& repoFolder);
    static constexpr const char* markerName = ".sonalith-replacement";
};

}  // namespace sonalith
