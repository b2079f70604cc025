#pragma once

#include <filesystem>

namespace sonalith {

// Moves a finished download (a file written in full beside its place, such as a ".partial"
// file) to `destination` in one step: the file's bytes are flushed to the disk first and the
// folder after the rename, so a crash leaves either no file or the whole one under the final
// name. Only a regular file at `destination` is replaced; a symbolic link, folder, FIFO or
// device there is never replaced or written through. `file` must be a regular file, not a
// link. Throws std::filesystem::filesystem_error naming the path when a step fails; `file`
// then stays where it was.
void placeDownloadedFile(const std::filesystem::path& file, const std::filesystem::path& destination);

}  // namespace sonalith
