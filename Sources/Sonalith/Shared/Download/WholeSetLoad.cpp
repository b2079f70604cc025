#include "Sonalith/Shared/Download/WholeSetLoad.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"

#include <sys/stat.h>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Ends a round whose set was replaced; never leaves loadWholeSet.
struct SetReplacedDuringRound {};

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
}

void loadWholeSet(const fs::path& setFolder, const std::function<void(SetLoadRound&)>& loadRound, int maxRounds) {
    for (int round = 1; round <= maxRounds; ++round) {
        SetLoadRound attempt(setFolder);
        try {
            loadRound(attempt);
            return;
        } catch (const SetReplacedDuringRound&) {
            downloadLogger().info("The set at " + printableText(setFolder.string()) +
                          " was replaced while it loaded; loading the whole set again");
        }
    }
    throw DownloadError::setKeptChanging(setFolder.string(), maxRounds);
}

}  // namespace sonalith
