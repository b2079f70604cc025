#pragma once

// The one way a tool's --write-set puts its tiny set and demo input into the folder the user
// named: whole, and beside whatever the folder already holds, never over it.

#include "common/CommandLine.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonalith::tools {

// Writes the set into the empty folder it is given and returns the paths to report, inside that
// folder ("<set>/parakeet-tdt-0.6b-v3", "<set>/demo.wav").
using SetFill = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& set)>;

// Writes a set into the folder given with --write-set in `line` as one piece: `fill` writes it
// into an empty temporary folder, and only once it is whole are its entries added to the folder,
// whose own entries are never replaced. An entry the folder already holds with the very content
// this write made counts as written, whoever wrote it (this tool or another, earlier or at the same
// time): so the same write into a folder that holds its set succeeds again. One that differs, or
// that cannot be read, is refused, naming it; as it may belong to another set as much as to the
// user, the refusal says it is part of what the folder holds and never advises removing it ("m
// already holds demo.wav and parakeet-tdt-0.6b-v3: they belong to what m holds and differ from
// this set's; give --write-set another folder"; "...; m/demo.wav could not be read (Permission
// denied): give --write-set another folder"). Nothing is refused before the set is written, as
// only its content tells whether the folder holds it. A refused or failed write leaves the folder
// as it was, but for an entry it had moved in that the user has changed since (saved over, or
// written into anywhere inside it), which stays as it stands; its message names the place where
// the set was going ("m/demo.wav"), never a temporary it was written in. Writes into one folder
// take turns from their first look at what the folder holds to their last move or undo, so an
// entry one counted as written is never taken back by another; a write waits for that while
// another moves its set in (a signal still stops it), and writes into other folders never wait on
// each other. Makes the folders above the folder that are missing. Then, and only when the folder
// holds every entry of the set as this write made it, prints "wrote <path>" for each path `fill`
// returned, where it now lies under the folder.
//
// The set's family is the tool and the other words of `line` ("parakeetset --real-size
// --encoder-blocks 1", in the order the tool lists its options), which choose the set. A write
// that was killed while it moved its set in is finished first (see addEntriesToFolder). When that
// one made another set, which the folder then holds whole, each entry as that write made it, and
// this one is refused for names that set holds, the refusal says so, and never advises removing
// what that set holds ("m already holds demo.wav: a parakeetset --write-set that was cut short had
// added demo.wav of its set, and this one has added the rest, so m now holds that set whole; give
// --write-set another folder"; "had written them whole but not added them, and this one has added
// them" when it had moved none in). An entry of that set the user has saved over or written into
// since is not that set's, and the refusal is told as for any other entry.
// The rest of a killed write that the folder can no longer take is named, with the advice to
// remove it. Each hidden folder of a killed write's shape that the write leaves as it is (the
// rest of one that the folder, now on another file system, can no longer take; one that is not
// provably this user's for this folder) is named on standard error in a line of its own, with
// what to do about it.
void writeSetInto(const CommandLine& line, const SetFill& fill);

}  // namespace sonalith::tools
