#include "Sonalith/Shared/Download/WholeSetLoad.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/Base/TreeStamp.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Ends a round whose set was replaced; never leaves loadWholeSet.
struct SetReplacedDuringRound {};

// The round that runs on this thread, for the hub calls it makes to note what they read.
thread_local SetLoadRound* currentRound = nullptr;

// Enough of a bundle's entries to see any of them replaced; a folder holding more than this is
// a user's, not a bundle's, and its first entries stand for it.
constexpr std::size_t kMaxStampedEntries = 4096;

// Makes `round` the one hub calls on this thread note their reads for, while it runs.
class CurrentRound {
public:
    explicit CurrentRound(SetLoadRound& round) : previous_(currentRound) { currentRound = &round; }
    ~CurrentRound() { currentRound = previous_; }
    CurrentRound(const CurrentRound&) = delete;
    CurrentRound& operator=(const CurrentRound&) = delete;

private:
    SetLoadRound* previous_;
};

}  // namespace

// Noted before the first hub call too: a set swapped in by another process between that call's
// load and the next look would otherwise pass for the set the call loaded from.
SetLoadRound::SetLoadRound(fs::path setFolder)
    : setFolder_(std::move(setFolder)), identity_(identityOf(setFolder_)) {
    noted_ = identity_.has_value();
}

std::optional<SetLoadRound::FolderIdentity> SetLoadRound::identityOf(const fs::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return std::nullopt;
    return FolderIdentity{static_cast<std::uintmax_t>(status.st_dev), static_cast<std::uintmax_t>(status.st_ino)};
}

void SetLoadRound::confirmSameSet() {
    const std::optional<FolderIdentity> now = identityOf(setFolder_);
    if (!noted_) {
        noted_ = true;
        identity_ = now;
        return;
    }
    // A folder that cannot be looked at cannot be shown to be the same one.
    if (!now || !identity_ || *now != *identity_) throw SetReplacedDuringRound{};
    for (const auto& [path, stamp] : read_) {
        if (treeStamp(path, kMaxStampedEntries) != stamp) throw SetReplacedDuringRound{};
    }
}

void SetLoadRound::noteRead(const fs::path& path) {
    if (currentRound != nullptr) currentRound->read_.emplace_back(path, treeStamp(path, kMaxStampedEntries));
}

void loadWholeSet(const fs::path& setFolder, const std::function<void(SetLoadRound&)>& loadRound, int maxRounds) {
    for (int round = 1; round <= maxRounds; ++round) {
        SetLoadRound attempt(setFolder);
        try {
            const CurrentRound current(attempt);
            loadRound(attempt);
            return;
        } catch (const SetReplacedDuringRound&) {
            downloadLogger().info("The set at " + printableText(setFolder.string()) +
                          " was replaced or repaired while it loaded; loading the whole set again");
        }
    }
    throw DownloadError::setKeptChanging(setFolder.string(), maxRounds);
}

}  // namespace sonalith
