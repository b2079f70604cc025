/*
 * Looks up the home folder in the environment, then in the password database through the reentrant
 * getpwuid_r, and falls back to the root folder.
 */
#include "Sonalith/Shared/HomeDirectory.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace sonalith {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    // An entry too large for this buffer makes the lookup fail, and "/" is returned.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return std::filesystem::path("/");
}

}  // namespace sonalith
