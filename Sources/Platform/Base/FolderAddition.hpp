#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonalith {

// The refusal of an addition to a folder: the folder already holds some of the names, or it is
// a symbolic link that leads nowhere or into a loop.
class FolderAdditionError : public SonalithError {
public:
    enum class Kind { entriesExist, danglingLink, linkLoop };
    // "<folder> already holds a, b and c"
    static FolderAdditionError entriesExist(std::filesystem::path folder, std::vector<std::string> names);
    // "<folder> is a symbolic link to <target>, which does not exist"
    static FolderAdditionError danglingLink(std::filesystem::path folder, std::filesystem::path target);
    // "<folder> is a symbolic link to <target>, in a chain of symbolic links that loops"
    static FolderAdditionError linkLoop(std::filesystem::path folder, std::filesystem::path target);

    Kind kind;
    std::filesystem::path folder;    // as the caller named it
    std::vector<std::string> names;  // entriesExist: the names the folder already holds
    std::filesystem::path target;    // danglingLink, linkLoop: what the link names

private:
    FolderAdditionError(Kind kind, std::filesystem::path folder, std::vector<std::string> names,
                        std::filesystem::path target, const std::string& message);
};

// Adds a group of new entries (files and folders) to the folder `folder` as one piece: the way a
// model set and its demo input go into a folder that someone named, which may hold other things.
// Nothing the folder holds is ever replaced or changed, and it never ends up holding part of the
// group.
//
// `fill` writes the entries into an empty temporary folder on the file system of `folder`: in a
// hidden folder beside it when `folder` is not there yet, else in a hidden folder inside it (so a
// mount point takes a group too, and nothing more than adding to `folder` is needed).
// `announcedNames` are the names `fill` will write directly in its folder, as far as the caller
// knows them: one that `folder` already holds is refused before `fill` runs, so a long write is
// not started in vain. When `fill` returns:
//  - `folder` is not there yet: the temporary folder takes its name in one rename, so a reader
//    sees no folder or the whole group.
//  - otherwise each entry is renamed into `folder` under its own name by a rename that never
//    replaces. An entry `folder` already holds refuses the whole group before anything is moved;
//    a move that fails puts back those already moved.
// A failure or a refusal removes the temporary folder and leaves `folder` as it was. A symbolic
// link at `folder` leads to the folder added to; a link that leads nowhere or into a loop is
// refused. `folder`
// must name a folder or nothing yet, and its parent must exist. The entries are not flushed to
// the disk: as for `replaceFolder`, this guards against failed and interrupted writes, not a power
// cut. A killed process can leave its hidden temporary folder (".<name>.<6 letters>"), never a
// part of the group among the entries of `folder`.
// Throws FolderAdditionError, std::filesystem::filesystem_error naming the path, or what `fill`
// throws.
void addEntriesToFolder(const std::filesystem::path& folder, const std::vector<std::string>& announcedNames,
                        const std::function<void(const std::filesystem::path&)>& fill);

}  // namespace sonalith
