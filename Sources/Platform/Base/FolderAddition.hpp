#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonalith {

// "a", "a and b", "a, b and c": names as the refusals of an addition list them.
std::string listedNames(const std::vector<std::string>& names);

// A group that additions cut short had left part way and that this one finished first.
struct FinishedGroup {
    std::string family;              // who began it, as that addition named itself
    std::vector<std::string> names;  // the whole group
    bool hadAddedSome;               // whether the cut-short addition had moved any of it in
};

// A folder of the shape of a holder (see AdditionHolder) that an addition left as it is, for the
// caller to name: one another addition still works in is never one.
struct LeftAside {
    enum class Reason {
        // The rest of a group a cut-short addition wrote whole, which the folder can no longer
        // take: the folder now leads to another mount.
        targetOnAnotherMount,
        // Not provably what an addition of this user's to the folder left: another user's,
        // unmarked, marked for another place, or holding what a holder never holds.
        notProvablyOurs,
    };
    std::filesystem::path path;  // as the caller would name it: in or beside the folder as given
    Reason reason;
};

using LeftAsideReport = std::function<void(const LeftAside&)>;

// The refusal of an addition to a folder: the folder already holds some of the names, it is a
// symbolic link that leads nowhere or into a loop, or an earlier addition that was cut short left
// entries that it cannot take any more.
class FolderAdditionError : public SonalithError {
public:
    enum class Kind { entriesExist, danglingLink, linkLoop, cutShortLeftover };
    // "<folder> already holds a, b and c"
    static FolderAdditionError entriesExist(std::filesystem::path folder, std::vector<std::string> names);
    // "<folder> is a symbolic link to <target>, which does not exist"
    static FolderAdditionError danglingLink(std::filesystem::path folder, std::filesystem::path target);
    // "<folder> is a symbolic link to <target>, in a chain of symbolic links that loops"
    static FolderAdditionError linkLoop(std::filesystem::path folder, std::filesystem::path target);
    // "<leftover> holds the rest of an addition to <folder> that was cut short, which <folder>
    // cannot take: it already holds a and b"
    static FolderAdditionError cutShortLeftover(std::filesystem::path folder, std::filesystem::path leftover,
                                                std::vector<std::string> names);

    Kind kind;
    std::filesystem::path folder;    // as the caller named it
    std::vector<std::string> names;  // entriesExist, cutShortLeftover: the names the folder already holds
    std::filesystem::path target;    // danglingLink, linkLoop: what the link names
    std::filesystem::path leftover;  // cutShortLeftover: the hidden folder that holds the rest
    // entriesExist: the groups that additions cut short had left part way and that this one
    // finished first.
    std::vector<FinishedGroup> finishedGroups;

private:
    FolderAdditionError(Kind kind, std::filesystem::path folder, std::vector<std::string> names,
                        std::filesystem::path target, const std::string& message);
};

// Adds a group of new entries (files and folders) to the folder `folder` as one piece: the way a
// model set and its demo input go into a folder that someone named, which may hold other things.
// Nothing the folder holds is ever replaced or changed.
//
// `fill` writes the entries into an empty temporary folder on the file system of `folder`, inside
// a hidden holder (".<name>.<6 letters>", see AdditionHolder): beside `folder` when it is not
// there yet, else inside it (so a mount point takes a group too, and nothing more than adding to
// `folder` is needed). `family` names the writer and what it writes (a tool's name and the words
// that choose its set, "parakeetset --real-size"; at most 4096 bytes, else std::invalid_argument):
// it is recorded in the holder, so that whoever finishes the group can say whose it was.
// `announcedNames` are the names `fill` will write directly in its folder, as far as the caller
// knows them: one that `folder` already holds is refused before `fill` runs, so a long write is
// not started in vain; but not after this addition has finished a cut-short group of the same
// `family` (see below), which may have put there the very entries it writes: then the content
// decides. When `fill` returns:
//  - `folder` is not there yet: the temporary folder takes its name in one rename, so a reader
//    sees no folder or the whole group.
//  - otherwise each entry `folder` lacks is renamed into it under its own name by a rename that
//    never replaces. An entry `folder` already holds with the very content `fill` wrote (see
//    hasSameContent) counts as added and is left as it is; one that differs refuses the whole
//    group, naming it, before anything is moved; a move that fails puts back those already moved.
//    So when the addition returns, `folder` holds every entry of the group as `fill` wrote it.
// A failure or a refusal removes the holder and leaves `folder` as it was. So does SIGINT,
// SIGTERM or SIGHUP while the process leaves them their default action (see SignalRemoval):
// while `fill` runs the holder is removed at once and the process ends by the signal; while the
// entries are moved in (or back), the signal waits until they are all in (or back). A symbolic
// link at `folder` leads to the folder added to; a link that leads nowhere or into a loop is
// refused. `folder` must name a folder or nothing yet, and its parent must exist. The entries are
// not flushed to the disk: as for `replaceFolder`, this guards against failed and interrupted
// writes, not a power cut.
//
// A process killed part way leaves its holder and, when it was moving the entries in, part of
// the group in `folder`. Before adding anything, an addition finishes what such holders left
// inside `folder` and beside it: the rest of a group that was written whole is moved in by the
// same renames, a group not yet written whole is thrown away, and then the holder is removed, so
// `folder` ends as if the cut-short addition had ended in one piece. A leftover proves only what
// its records say, and only when it is this user's: it is a holder of an addition to `folder`
// when it is a real folder of this user's whose mark, a file of this user's, names the place it
// lies in (inside `folder`, or beside it with `folder`'s whole name), and holds nothing but the
// parts of a holder, its group record a file of this user's of bounded size. Anything else of
// the holder's shape (another user's, unmarked, marked for another place, or holding a FIFO, a
// device or a link where a record goes) is left alone, as is a holder another addition still
// works in (it holds a lock that ends with its process). A rest that `folder` cannot take, as it
// has since got one of its names, refuses the addition (cutShortLeftover) and is left as it is.
// A rest that can no longer be moved in, as `folder` now leads to another mount (it became a
// mount point, or a link to a folder elsewhere), is left aside as it is, neither finished nor
// removed, and the addition goes on: the rest holds only what an addition wrote, which can be
// written again whole, while refusing would stop every addition to `folder` over a hidden folder
// that no write could mend. Each folder of a holder's shape left as it is, but for one another
// addition works in, is told to `reportLeftAside` (when given) as it is found, before `fill` runs.
// A holder whose removal was cut short is no longer whole (its group record goes first) and is
// thrown away.
// Throws FolderAdditionError, std::filesystem::filesystem_error naming the path (the folder that
// cannot be written, when the holder cannot be made), or what `fill` throws. No error names the
// hidden holder, which is gone by then: a filesystem_error of `fill` that names a path in the
// folder it was given names it in `folder` instead.
void addEntriesToFolder(const std::filesystem::path& folder, const std::string& family,
                        const std::vector<std::string>& announcedNames,
                        const std::function<void(const std::filesystem::path&)>& fill,
                        const LeftAsideReport& reportLeftAside = {});

}  // namespace sonalith
