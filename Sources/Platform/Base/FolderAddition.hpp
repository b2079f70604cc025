#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace sonalith {

// "a", "a and b", "a, b and c": names as the refusals of an addition list them.
std::string listedNames(const std::vector<std::string>& names);

// A group that additions cut short had left part way and that this one finished first, by moving
// in at least one of its entries, and that the folder still held whole when this one was refused:
// each entry the very one that group's addition wrote, with nothing in it changed (by its stamp,
// see treeStamp, which the holder records for the entries the addition moved in itself).
struct FinishedGroup {
    std::string family;                    // who began it, as that addition named itself
    std::vector<std::string> names;        // the whole group
    std::vector<std::string> addedBefore;  // what the cut-short addition had moved in itself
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

// What in an entry a folder holds under a name of a group could not be read, which refuses the
// group as an entry of other content would.
struct UnreadableEntry {
    std::filesystem::path path;  // in the folder as the caller named it ("m/set/model.bin")
    std::error_code reason;
};

// The refusal of an addition to a folder: the folder already holds some of the names with other
// content, it is a symbolic link that leads nowhere or into a loop, or an earlier addition that was
// cut short left entries that it cannot take any more.
class FolderAdditionError : public SonalithError {
public:
    enum class Kind { entriesExist, danglingLink, linkLoop, cutShortLeftover };
    // "<folder> already holds a, b and c", and for each of `unreadable` "; <path> could not be
    // read (<reason>)"
    static FolderAdditionError entriesExist(std::filesystem::path folder, std::vector<std::string> names,
                                            std::vector<UnreadableEntry> unreadable = {});
    // "<folder> is a symbolic link to <target>, which does not exist"
    static FolderAdditionError danglingLink(std::filesystem::path folder, std::filesystem::path target);
    // "<folder> is a symbolic link to <target>, in a chain of symbolic links that loops"
    static FolderAdditionError linkLoop(std::filesystem::path folder, std::filesystem::path target);
    // "<leftover> holds the rest of an addition to <folder> that was cut short, which <folder>
    // cannot take: it already holds a and b", and what could not be read as for entriesExist
    static FolderAdditionError cutShortLeftover(std::filesystem::path folder, std::filesystem::path leftover,
                                                std::vector<std::string> names,
                                                std::vector<UnreadableEntry> unreadable = {});

    Kind kind;
    std::filesystem::path folder;    // as the caller named it
    std::vector<std::string> names;  // entriesExist, cutShortLeftover: the names held with other content
    std::vector<UnreadableEntry> unreadable;  // entriesExist, cutShortLeftover: what of those could not be read
    std::filesystem::path target;    // danglingLink, linkLoop: what the link names
    std::filesystem::path leftover;  // cutShortLeftover: the hidden folder that holds the rest
    // entriesExist: the groups that additions cut short had left part way, that this one finished
    // first, and that the folder still holds whole.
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
// it is recorded in the holder, so that whoever finishes the group can say whose it was. Nothing
// is refused before `fill` has run: a name the folder holds may hold the very entry `fill` writes
// (an earlier or a concurrent addition of the same group put it there), and only the content
// tells. When `fill` returns:
//  - `folder` is not there yet: the temporary folder takes its name in one rename, so a reader
//    sees no folder or the whole group.
//  - otherwise each entry `folder` lacks is renamed into it under its own name by a rename that
//    never replaces. An entry `folder` holds with the very content `fill` wrote (see
//    compareContent), before the moves or put there by another writer while they run, counts as
//    added and is left as it is; one that differs or cannot be read refuses the whole group,
//    naming it. A refusal or a failure part way takes back the entries this addition moved in,
//    each only while its name still stands for that very entry with nothing in it changed since
//    the holder held it (by its stamp, taken from the holder before the move, see treeStamp):
//    what the user put in its place since, or wrote into in place anywhere inside it, is left
//    where it stands. Additions to one folder take turns, by a lock on the folder itself (see
//    FolderLock), from the look at the first entry the folder holds to the last move or undo:
//    so no addition counts an entry as added while another that may still take it back works,
//    and when the addition returns, `folder` holds every entry of the group as `fill` wrote it.
//    An addition waits for that lock only while another moves in or back (a signal still ends
//    the wait), and never for an addition to another folder.
// A failure or a refusal removes the holder and leaves `folder` as it was, but for what others
// put there or changed meanwhile. So does SIGINT, SIGTERM or SIGHUP while the process leaves them their
// default action (see SignalRemoval): while `fill` runs the holder is removed at once and the
// process ends by the signal; while the entries are moved in (or back), the signal waits until
// they are all in (or back). A symbolic link at `folder` leads to the folder added to; a link that
// leads nowhere or into a loop is refused. `folder` must name a folder or nothing yet, and its
// parent must exist. The entries are not flushed to the disk: as for `replaceFolder`, this guards
// against failed and interrupted writes, not a power cut.
//
// A process killed part way leaves its holder and, when it was moving the entries in, part of
// the group in `folder`. Before adding anything, an addition finishes what such holders left
// inside `folder` and beside it: the rest of a group that was written whole is moved in by the
// same renames, a group not yet written whole is thrown away, and then the holder is removed, so
// `folder` ends as if the cut-short addition had ended in one piece (under the folder's lock, as
// any moves). A rest of which `folder`
// already holds every entry with the very content (a duplicate of what another addition put
// there) has nothing left to move: it is thrown away, and is not told as a group finished. A
// leftover proves only what its records say, and only when it is this user's: it is a holder of
// an addition to `folder` when it is a real folder of this user's whose mark, a file of this
// user's, names the place it lies in (inside `folder`, or beside it with `folder`'s whole name),
// and holds nothing but the parts of a holder, its group record a file of this user's of bounded
// size. Anything else of the holder's shape (another user's, unmarked, marked for another place,
// or holding a FIFO, a device or a link where a record goes) is left alone, as is a holder another
// addition still works in (it holds a lock that ends with its process). A rest that `folder`
// cannot take, as it has since got one of its names with other content, refuses the addition
// (cutShortLeftover) and is left as it is. A rest that can no longer be moved in, as `folder` now
// leads to another mount (it became a mount point, or a link to a folder elsewhere), is left aside
// as it is, neither finished nor removed, and the addition goes on: the rest holds only what an
// addition wrote, which can be written again whole, while refusing would stop every addition to
// `folder` over a hidden folder that no write could mend. Each folder of a holder's shape left as
// it is, but for one another addition works in, is told to `reportLeftAside` (when given) as it is
// found, before `fill` runs. A holder whose removal was cut short is no longer whole (its group
// record goes first) and is thrown away.
// Throws FolderAdditionError, std::filesystem::filesystem_error naming the path (the folder that
// cannot be written, when the holder cannot be made), or what `fill` throws. No error names the
// hidden holder, which is gone by then: a filesystem_error of `fill` that names a path in the
// folder it was given names it in `folder` instead.
void addEntriesToFolder(const std::filesystem::path& folder, const std::string& family,
                        const std::function<void(const std::filesystem::path&)>& fill,
                        const LeftAsideReport& reportLeftAside = {});

}  // namespace sonalith
