#include "Sonalith/Shared/Download/WholeSetLoad.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/LoadWarnings.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Ends a round whose set was replaced; never leaves loadWholeSet.
struct SetReplacedDuringRound {};

// The round that runs on this thread, for the hub calls it makes to note what they read.
thread_local SetLoadRound* currentRound = nullptr;

// A file as a replacement of it shows (through any link on the way, as a read follows them):
// its identity, size and change times, or its absence, which a file put in its place ends.
std::string stampOf(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return "absent";
    return std::to_string(status.st_dev) + ' ' + std::to_string(status.st_ino) + ' ' + std::to_string(status.st_size) +
           ' ' + std::to_string(status.st_mtim.tv_sec) + '.' + std::to_string(status.st_mtim.tv_nsec) + ' ' +
           std::to_string(status.st_ctim.tv_sec) + '.' + std::to_string(status.st_ctim.tv_nsec);
}

using Stamps = std::vector<std::pair<fs::path, std::string>>;

// The stamps of the files of `path` that a hub call reads: for a bundle folder, the marker
// ModelCache checks and what the model runtime loads. A user's files beside them, and the
// folder's own times, which any file added to it moves, are left out: a program saving its notes
// into a bundle folder does not repair the set. The program is stamped before it is read for the
// weight files it names, so that one replaced meanwhile shows as replaced whatever it names.
Stamps stampsOfWhatIsRead(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return {{path, stampOf(path)}};
    Stamps stamps;
    const auto isStamped = [&stamps](const fs::path& file) {
        return std::any_of(stamps.begin(), stamps.end(), [&file](const auto& stamp) { return stamp.first == file; });
    };
    for (const fs::path& file : {path / "coremldata.bin", path / "model.mil"}) stamps.emplace_back(file, stampOf(file));
    for (const fs::path& relative : ml::Model::filesReadByLoad(path)) {
        if (!isStamped(path / relative)) stamps.emplace_back(path / relative, stampOf(path / relative));
    }
    return stamps;
}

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
    for (const auto& [file, stamp] : read_) {
        if (stampOf(file) != stamp) throw SetReplacedDuringRound{};
    }
}

// The files a bundle's program names are found once, when it is noted: a program changed since
// changes its own stamp.
void SetLoadRound::noteRead(const fs::path& path) {
    if (currentRound == nullptr) return;
    const Stamps stamps = stampsOfWhatIsRead(path);
    currentRound->read_.insert(currentRound->read_.end(), stamps.begin(), stamps.end());
}

void loadWholeSet(const fs::path& setFolder, const std::function<void(SetLoadRound&)>& loadRound, int maxRounds) {
    const LoadWarnings::Scope warnings;
    for (int round = 1; round <= maxRounds; ++round) {
        SetLoadRound attempt(setFolder);
        try {
            const CurrentRound current(attempt);
            loadRound(attempt);
            // Only now has the whole set loaded without what a repair of it left.
            SetReplacement::removeUnusedCopy(setFolder);
            return;
        } catch (const SetReplacedDuringRound&) {
            downloadLogger().info("The set at " + printableText(setFolder.string()) +
                          " was replaced or repaired while it loaded; loading the whole set again");
        }
    }
    throw DownloadError::setKeptChanging(setFolder.string(), maxRounds);
}

}  // namespace sonalith
