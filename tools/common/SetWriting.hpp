#pragma once

// The one way a tool's --write-set puts its tiny set and demo input into the folder the user
// named: whole, and beside whatever the folder already holds, never over it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonalith::tools {

// Writes the set into the empty folder it is given and returns the paths to report, inside that
// folder ("<set>/parakeet-tdt-0.6b-v3", "<set>/demo.wav").
using SetFill = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& set)>;

// Writes a set into `folder` (given with --write-set) as one piece: `fill` writes it into an
// empty temporary folder, and only once it is whole are its entries added to `folder`, whose own
// entries are never replaced. `announced` are paths under `folder` that the set will write, as far
// as the tool knows them before writing: the folder already holding the first part of one is
// refused before anything is written ("m already holds parakeet-tdt-0.6b-v3 and demo.wav: give
// --write-set another folder, or remove them first"); the rest is refused in the same words once
// written. A refused or failed write leaves `folder` as it was, and its message names the place
// where the set was going ("m/demo.wav"), never a temporary it was written in. Makes the folders
// above `folder` that are missing. Then prints "wrote <path>" for each path `fill` returned, where
// it now lies under `folder`.
// A write that was killed while it moved its set in is finished first (see addEntriesToFolder),
// so a tool that then found no whole set and advised writing one is answered: when the names are
// refused because that set is now whole, the refusal says so ("...: an earlier --write-set that
// was cut short had added them in part, and this one has added the rest; use them, or give
// --write-set another folder"). The rest of a killed write that the folder can no longer take is
// named, with the advice to remove it.
void writeSetInto(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& announced,
                  const SetFill& fill);

}  // namespace sonalith::tools
