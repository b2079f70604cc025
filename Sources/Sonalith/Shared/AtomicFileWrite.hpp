#pragma once

#include <filesystem>
#include <string_view>

namespace sonalith {

// Writes `data` into a temporary file beside `path` and renames it over `path`, so a reader
// sees the old file or the new one, never a partial one, and a failed write leaves the old file
// as it was. The file keeps the mode a plain write would give it: that of the file it replaces,
// else 0666 less the umask. Creates no folder. Throws std::filesystem::filesystem_error naming
// the path.
void writeAtomically(const std::filesystem::path& path, std::string_view data);

}  // namespace sonalith
