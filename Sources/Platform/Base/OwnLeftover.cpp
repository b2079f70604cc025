#include "Platform/Base/OwnLeftover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sonalith {

bool isOwnFolder(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

std::optional<std::string> readOwnRecord(const std::filesystem::path& path, std::size_t maxBytes) {
    // Only a regular file is opened at all: opening a device can act on it.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        static_cast<std::uintmax_t>(status.st_size) <= maxBytes) {
        std::string bytes(maxBytes + 1, '\0');
        std::size_t filled = 0;
        bool isWhole = false;
        while (filled < bytes.size()) {
            const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
            if (count < 0 && errno == EINTR) continue;
            isWhole = count == 0;
            if (count <= 0) break;
            filled += static_cast<std::size_t>(count);
        }
        // A file that grew past the bound while it was read is no record of ours either.
        if (isWhole && filled <= maxBytes) content = bytes.substr(0, filled);
    }
    ::close(descriptor);
    return content;
}

}  // namespace sonalith
