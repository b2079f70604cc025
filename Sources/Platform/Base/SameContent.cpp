#include "Platform/Base/SameContent.hpp"

#include "Platform/Base/ScopedDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockBytes = size_t{64} << 10;

// One of the two entries compared: where it lies, and what looking at it (not following a link)
// showed.
struct Side {
    int parent;
    const char* name;
    struct stat seen {};

    bool look() { return ::fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) == 0; }
};

// The entry opened, when it is still the one that was looked at: an entry put in its place
// meanwhile (a FIFO, a link) is never taken for it, and opening does not wait.
int openSeen(const Side& side, int flags) {
    const int descriptor = ::openat(side.parent, side.name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    struct stat opened {};
    if (::fstat(descriptor, &opened) == 0 && opened.st_dev == side.seen.st_dev && opened.st_ino == side.seen.st_ino) {
        return descriptor;
    }
    ::close(descriptor);
    return -1;
}

// Up to `size` bytes, fewer only at the end of the file; nothing when reading fails.
std::optional<size_t> readBlock(int file, char* block, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t count = ::read(file, block + filled, size - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        filled += static_cast<size_t>(count);
    }
    return filled;
}

bool haveSameBytes(int held, int written) {
    const auto blocks = std::make_unique<char[]>(2 * kBlockBytes);
    char* const heldBlock = blocks.get();
    char* const writtenBlock = blocks.get() + kBlockBytes;
    for (;;) {
        const std::optional<size_t> heldCount = readBlock(held, heldBlock, kBlockBytes);
        const std::optional<size_t> writtenCount = readBlock(written, writtenBlock, kBlockBytes);
        if (!heldCount || !writtenCount || *heldCount != *writtenCount) return false;
        if (*heldCount == 0) return true;
        if (std::memcmp(heldBlock, writtenBlock, *heldCount) != 0) return false;
    }
}

// The names the open folder holds, in byte order. Listed through its /proc name, which names
// this very folder, whatever has been put at its path since.
std::optional<std::vector<std::string>> sortedNames(int folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entry(procNameOf(folder), error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    if (error) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

bool haveSameContent(Side held, Side written);

bool haveSameEntries(int held, int written) {
    const std::optional<std::vector<std::string>> heldNames = sortedNames(held);
    const std::optional<std::vector<std::string>> writtenNames = sortedNames(written);
    if (!heldNames || !writtenNames || *heldNames != *writtenNames) return false;
    return std::all_of(heldNames->begin(), heldNames->end(), [&](const std::string& name) {
        return haveSameContent({held, name.c_str()}, {written, name.c_str()});
    });
}

bool compareOpened(const Side& held, const Side& written, int flags, bool (*compare)(int, int)) {
    const ScopedDescriptor heldOpen(openSeen(held, flags));
    if (heldOpen.get() < 0) return false;
    const ScopedDescriptor writtenOpen(openSeen(written, flags));
    return writtenOpen.get() >= 0 && compare(heldOpen.get(), writtenOpen.get());
}

bool haveSameTarget(const Side& held, const Side& written) {
    // A target longer than PATH_MAX - 1 bytes cannot be made, so a full buffer proves nothing.
    std::array<char, PATH_MAX> heldTarget {}, writtenTarget {};
    const ssize_t heldSize = ::readlinkat(held.parent, held.name, heldTarget.data(), heldTarget.size());
    const ssize_t writtenSize = ::readlinkat(written.parent, written.name, writtenTarget.data(), writtenTarget.size());
    return heldSize >= 0 && heldSize < static_cast<ssize_t>(heldTarget.size()) && heldSize == writtenSize &&
           std::memcmp(heldTarget.data(), writtenTarget.data(), static_cast<size_t>(heldSize)) == 0;
}

bool haveSameContent(Side held, Side written) {
    if (!held.look() || !written.look()) return false;
    const mode_t kind = held.seen.st_mode & S_IFMT;
    if (kind != (written.seen.st_mode & S_IFMT)) return false;
    switch (kind) {
    case S_IFREG:
        return held.seen.st_size == written.seen.st_size && compareOpened(held, written, O_RDONLY, haveSameBytes);
    case S_IFDIR:
        return compareOpened(held, written, O_RDONLY | O_DIRECTORY, haveSameEntries);
    case S_IFLNK:
        return haveSameTarget(held, written);
    default:
        return false;
    }
}

// The folder `path` lies in, open only to be named from (no link at `path` itself is followed).
int openParent(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool hasSameContent(const fs::path& held, const fs::path& written) {
    const std::string heldName = held.filename().string();
    const std::string writtenName = written.filename().string();
    if (heldName.empty() || writtenName.empty()) return false;
    const ScopedDescriptor heldParent(openParent(held));
    const ScopedDescriptor writtenParent(openParent(written));
    if (heldParent.get() < 0 || writtenParent.get() < 0) return false;
    return haveSameContent({heldParent.get(), heldName.c_str()}, {writtenParent.get(), writtenName.c_str()});
}

}  // namespace sonalith
