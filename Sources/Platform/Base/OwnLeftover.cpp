#include "Platform/Base/OwnLeftover.hpp"

#include "Platform/Base/ScopedDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sonalith {

namespace {

bool isOwnRegularFileWithin(const struct stat& status, std::size_t maxBytes) {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           static_cast<std::uintmax_t>(status.st_size) <= maxBytes;
}

// Everything `reading` holds, read in room for `sizeBytes` (its size when looked at) and one byte
// more, to see that it ends there. A file can hold more than its size said (it grew, or it is one
// whose size the system does not know ahead, as under /proc): the room grows, up to one byte past
// `maxBytes`, and a file that reaches that byte is refused.
std::optional<std::string> readWithin(int reading, std::size_t sizeBytes, std::size_t maxBytes) {
    std::string bytes(sizeBytes + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > maxBytes) return std::nullopt;
            bytes.resize(filled + std::min(filled, maxBytes - filled + 1));
        }
        const ssize_t count = ::read(reading, bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

bool isOwnFolder(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

std::optional<std::string> readOwnRecord(const std::filesystem::path& path, std::size_t maxBytes) {
    // An O_PATH descriptor only names the entry: taking it opens nothing for reading, so it cannot
    // wait for a FIFO's writer or act on a device, and with O_NOFOLLOW it is a link itself. All is
    // judged on what that descriptor holds, and only that very inode is then opened for reading
    // (through its /proc name), so an entry put at the name meanwhile is never opened.
    const ScopedDescriptor entry(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.isOpen() || ::fstat(entry.get(), &status) != 0 || !isOwnRegularFileWithin(status, maxBytes)) {
        return std::nullopt;
    }
    const ScopedDescriptor reading(::open(entry.procName().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!reading.isOpen()) return std::nullopt;
    return readWithin(reading.get(), static_cast<std::size_t>(status.st_size), maxBytes);
}

}  // namespace sonalith
