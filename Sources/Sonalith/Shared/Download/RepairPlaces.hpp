#pragma once

#include "Sonalith/Shared/Download/RepairRecord.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonalith {

// The places in a set folder that a repair changes, reached without following a link: the
// places of the registry's files, the folders on the way to them, and the read-only folders of
// the user's that a rename must open. Every change passes the step hook.
class RepairPlaces {
public:
    RepairPlaces(std::filesystem::path repoFolder, std::vector<OpenedFolder> opened);

    // Checks, before anything changes, every place the files of `listed` go to in `repoFolder`
    // (a real folder): the place is absent, a regular file or a link that the kernel lets this
    // user replace (not immutable or append-only, not another user's in another user's folder with
    // the sticky bit); each folder on the way is a real folder, searchable, on the file system of
    // `staging`, and one this user may write in where a rename or a new folder goes (not
    // immutable or append-only), or else a read-only one of the user's own. Returns
    // those read-only folders, with the mode a rename opens them to. Throws
    // SetReplacementError::cannotRepairAt naming the first place that fails.
    static std::vector<OpenedFolder> check(const std::filesystem::path& repoFolder,
                                           const std::filesystem::path& staging, const std::vector<ListedFile>& listed);

    // Runs `change` with the folder at `relativeFolder` (empty: the set folder) open as an O_PATH
    // descriptor, making it and the folders on the way first where they are missing. A folder of
    // the table is opened to the mode the table gives just before, and given back the user's mode
    // right after, unless its mode is neither by then. Throws SetReplacementError::cannotFinish,
    // or what `change` throws.
    void changeIn(const std::string& relativeFolder, const std::function<void(int folder)>& change) const;

    // Renames each file of `listed` that `staging` still holds over its place, in order.
    void moveStagedFiles(const std::filesystem::path& staging, const std::vector<ListedFile>& listed) const;

    // Gives the folder of the table that is still the very one, at the mode the repair opened it
    // to, its user's mode back: what a kill during a rename left open. That mode carries the
    // sticky bit, which no `chmod u+w` of the user's gives, so a folder the user opened since
    // keeps the user's mode.
    void putBackModes() const;

private:
    const OpenedFolder* tableEntryFor(const std::string& relative, int folder) const;

    std::filesystem::path repoFolder_;
    std::vector<OpenedFolder> opened_;
};

}  // namespace sonalith
