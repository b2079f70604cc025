#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sonalith {

// Paths that come from the registry (listings) or from callers (model names) become local
// file paths only through these checks.
namespace RegistryPath {

// True for a relative "/"-separated path of non-empty segments, none of them "." or "..",
// without backslashes or NUL bytes.
bool isSafe(std::string_view path);

// Throws DownloadError::unsafePath unless `isSafe(path)`.
void requireSafe(std::string_view path);

// `root` joined with the safe relative `path`; throws DownloadError::unsafePath when the
// path is unsafe or the result would not lie strictly inside `root`.
std::filesystem::path joinInside(const std::filesystem::path& root, std::string_view path);

}  // namespace RegistryPath
}  // namespace sonalith
