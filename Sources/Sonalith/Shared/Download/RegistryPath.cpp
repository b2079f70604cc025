/*
 * Turns a relative path from the registry or a caller into a local path only after two checks.
 * Each "/"-separated segment must be non-empty and not "." or "..". The joined result, normalised
 * lexically, must also fall strictly inside the root. Any failure throws
 * DownloadError::unsafePath.
 */
#include "Sonalith/Shared/Download/RegistryPath.hpp"

#include "Sonalith/Shared/Download/DownloadError.hpp"

namespace sonalith::RegistryPath {

bool isSafe(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // With no further slash, substr(start, npos) takes the rest, so "a//b" or "a/" yields an
        // empty segment and is refused.
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

void requireSafe(std::string_view path) {
    if (!isSafe(path)) throw DownloadError::unsafePath(std::string(path));
}

std::filesystem::path joinInside(const std::filesystem::path& root, std::string_view path) {
    requireSafe(path);
    const std::filesystem::path base = root.lexically_normal();
    const std::filesystem::path joined = (base / std::filesystem::path(std::string(path))).lexically_normal();
    // This check is lexical only and resolves no links; an empty relative means the join landed on
    // the root itself.
    const std::filesystem::path relative = joined.lexically_relative(base);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        throw DownloadError::unsafePath(std::string(path));
    }
    return joined;
}

}  // namespace sonalith::RegistryPath
