#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonalith {

// One attempt at loading a model set that takes several hub calls. The hub may repair the set
// during any of them (its own repair of a damaged set, or another process's): a repair puts the
// registry's files in place inside the set's folder, so files that the earlier calls loaded may
// have been replaced since; a set fetched anew after a removal is another folder altogether.
class SetLoadRound {
public:
    // Notes which folder is at the set's path (following a link), when there is one: made just
    // before the round's first hub call.
    explicit SetLoadRound(std::filesystem::path setFolder);

    // Call after every hub call of the round, and after anything else it reads from the set's
    // folder. One that finds another folder at the set's path than the round began with, or
    // none, or anything noted by `noteRead` changed since, ends the round by throwing a type of
    // its own, which the round's code lets through. A set that was not there when the round
    // began is noted by the first call (the first hub call fetched it).
    void confirmSameSet();

    // Notes the entry `path` (a bundle folder with all it holds, or a file) as it stands just
    // before a hub call reads it, for the round that runs on this thread, if any: its stamp (see
    // treeStamp), which a rename over a file, or a change inside one, moves. Does nothing when no
    // round runs on this thread.
    static void noteRead(const std::filesystem::path& path);

private:
    struct FolderIdentity {
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        bool operator==(const FolderIdentity&) const = default;
    };
    static std::optional<FolderIdentity> identityOf(const std::filesystem::path& folder);

    std::filesystem::path setFolder_;
    bool noted_ = false;
    std::optional<FolderIdentity> identity_;
    // What noteRead saw of each (see treeStamp): nothing of one it could not look at.
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> read_;
};

// Runs `loadRound` until one round ends with the set it began with, so that every model it
// loaded comes from the one set now on disk; a round that finds the set replaced or repaired is abandoned
// (with what it loaded) and the whole set is loaded again from its first hub call. Any other
// error of `loadRound` reaches the caller at once. Throws DownloadError::setKeptChanging when
// the set was replaced during each of `maxRounds` rounds.
void loadWholeSet(const std::filesystem::path& setFolder, const std::function<void(SetLoadRound&)>& loadRound,
                  int maxRounds = 3);

}  // namespace sonalith
