#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sonalith {

// The checks every recovery makes before it acts on what an interrupted run may have left (a
// replacement folder and its marker, a holder of a cut-short addition and its records): a
// leftover proves only what it records, and only when it is this user's own. A name alone proves
// nothing: another user may have made it in a shared folder, a user may have put a FIFO, a
// device or a link there.

// Whether `path` is a real folder (not a link to one) that this process's effective user owns.
bool isOwnFolder(const std::filesystem::path& path);

// The whole content of the record file at `path` when it is a regular file (not a link, a FIFO, a
// device or a folder) that this process's effective user owns, of at most `maxBytes`: nothing
// for anything else. Anything else is never opened for reading, and neither is an entry put at
// `path` while it is looked at, so a leftover cannot hang the run that looks at it (a FIFO) or be
// acted on (a device). Memory is taken for the file's size, not for `maxBytes`, so a large bound
// costs nothing; no more than `maxBytes` and one byte are read, and a file that grows past
// `maxBytes` while it is read gives nothing. Needs /proc (without it, nothing is read).
std::optional<std::string> readOwnRecord(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace sonalith
