#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sonalith::ml {

// The path of `relative` inside the bundle, with links resolved; none when it (or a link on
// the way) leads out of the bundle, or `relative` climbs out with "..".
std::optional<std::filesystem::path> pathInsideBundle(const std::filesystem::path& bundleRoot,
                                                      const std::filesystem::path& relative);

// Opens a file for reading without ever waiting: a FIFO or device is refused before anything
// is read from it. Returns the descriptor of a regular file, or -1 with errno set (EINVAL for
// anything but a regular file).
int openRegularFile(const std::filesystem::path& path);

// Reads the bundle file `name` ("model.mil", "metadata.json") whole. Throws ModelError(malformed)
// "<errorPrefix>: <name> ..." when it leads out of the bundle, is not a regular file, cannot be
// read or is larger than `maxBytes`.
std::string readBundleTextFile(const std::filesystem::path& bundleRoot, const std::string& name,
                               const std::string& errorPrefix, std::uintmax_t maxBytes);

}  // namespace sonalith::ml
