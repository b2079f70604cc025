/*
 * Asks the file system how long a name a folder takes, and cuts a name to a byte count without
 * splitting a UTF-8 character.
 */
#include "Platform/Base/FileNameLimit.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace sonalith {

std::size_t nameLimitIn(const std::filesystem::path& folder) {
    const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 on failure or when it sets no limit; both fall back to NAME_MAX.
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

std::string_view namePrefixWithin(std::string_view name, std::size_t maxBytes) {
    // Steps back over continuation bytes: cutting "aé" (61 C3 A9) at 2 bytes lands on A9, so kept
    // drops to 1.
    std::size_t kept = std::min(name.size(), maxBytes);
    while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
    return name.substr(0, kept);
}

}  // namespace sonalith
