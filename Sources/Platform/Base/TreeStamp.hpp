#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace sonalith {

// A text that stands for the entry `path` names and everything below it, as far as a change to
// any of them shows: for each entry (no link is followed) which entry of the file system it is
// (see EntryIdentity), its kind, its size and its modification time, and for each below the top
// its change time too. A file written into where it stands moves its times, to the same size
// too; one saved over another (a new file renamed into its place), removed or added changes the
// entries themselves. So two stamps of one tree are the same text only while nothing in it
// changed. The top entry's own change time is left out, as a rename sets it and nothing else of
// the tree: a tree moved elsewhere as it is keeps its stamp, so one taken before a move tells
// whether anything changed since.
//
// The top and at most `maxEntries` entries below it are stamped, the first the listing gives;
// nothing when the top cannot be looked at, or anything below it cannot be listed or looked at.
// Limits: times move in ticks of the kernel's clock (a few milliseconds), so a write in the very
// tick of the last one before the look, that keeps the size, is not seen; nor, in the top entry,
// one that keeps its size and puts its times back as they were (as `touch -r` does).
std::optional<std::string> treeStamp(const std::filesystem::path& path,
                                     std::size_t maxEntries = std::numeric_limits<std::size_t>::max());

}  // namespace sonalith
