#pragma once

#include <filesystem>
#include <string_view>

namespace sonalith {

// Writes `data` into a temporary file beside `path`, flushes it to the disk and renames it over
// `path`, so a reader sees the old file or the new one, never a partial one, and a failed write
// leaves the old file as it was. When `path` is a symbolic link, the link is kept and the file it
// leads to is replaced in the same way (temporary file in the target's folder), as a plain write
// through the link would do. The file keeps the mode a plain write would give it: that of the
// file it replaces, else 0666 less the umask. Creates no folder. Throws
// std::filesystem::filesystem_error naming the path.
void writeAtomically(const std::filesystem::path& path, std::string_view data);

}  // namespace sonalith
