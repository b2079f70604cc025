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
#include <utility>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlockBytes = size_t{64} << 10;

// The failures that say an entry changed or went while it was compared (it is no longer there,
// or no longer of the kind it was looked at as), rather than that it could not be read.
bool isChange(int number) { return number == ENOENT || number == ENOTDIR || number == ELOOP || number == ENXIO; }

// One of the two entries compared: where it lies, its path inside the entry compared at the top,
// whether it is the one the folder holds, and what looking at it (not following a link) showed.
struct Side {
    int parent;
    std::string name;
    fs::path inEntry;
    bool isHeld;
    struct stat seen {};

    Side below(int folder, const std::string& entry) const { return {folder, entry, inEntry / entry, isHeld}; }
};

// Up to `size` bytes, fewer only at the end of the file; nothing when reading fails (errno says
// why).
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

// One comparison, which notes the first part of the held entry that could not be read: as every
// step stops at the first difference, that is what ended it.
class Comparer {
public:
    ContentComparison compare(Side held, Side written) {
        if (haveSameContent(std::move(held), std::move(written))) return {ContentComparison::Outcome::same, {}, {}};
        if (unreadable_) return {ContentComparison::Outcome::unreadable, unreadable_->first, unreadable_->second};
        return {};
    }

private:
    // Not the same, noting why `side` could not be read when it is the held one and had not
    // merely changed.
    bool failedOn(const Side& side, int number) {
        if (side.isHeld && !isChange(number) && !unreadable_) {
            unreadable_.emplace(side.inEntry, std::error_code(number, std::generic_category()));
        }
        return false;
    }

    bool look(Side& side) {
        return ::fstatat(side.parent, side.name.c_str(), &side.seen, AT_SYMLINK_NOFOLLOW) == 0 || failedOn(side, errno);
    }

    // The entry opened, when it is still the one that was looked at: an entry put in its place
    // meanwhile (a FIFO, a link) is never taken for it, and opening does not wait.
    int openSeen(const Side& side, int flags) {
        const int descriptor =
            ::openat(side.parent, side.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) {
            failedOn(side, errno);
            return -1;
        }
        struct stat opened {};
        if (::fstat(descriptor, &opened) == 0 && opened.st_dev == side.seen.st_dev && opened.st_ino == side.seen.st_ino) {
            return descriptor;
        }
        ::close(descriptor);
        return -1;
    }

    bool haveSameBytes(const Side& held, int heldFile, const Side&, int writtenFile) {
        const auto blocks = std::make_unique<char[]>(2 * kBlockBytes);
        char* const heldBlock = blocks.get();
        char* const writtenBlock = blocks.get() + kBlockBytes;
        for (;;) {
            const std::optional<size_t> heldCount = readBlock(heldFile, heldBlock, kBlockBytes);
            if (!heldCount) return failedOn(held, errno);
            const std::optional<size_t> writtenCount = readBlock(writtenFile, writtenBlock, kBlockBytes);
            if (!writtenCount || *heldCount != *writtenCount) return false;
            if (*heldCount == 0) return true;
            if (std::memcmp(heldBlock, writtenBlock, *heldCount) != 0) return false;
        }
    }

    // The names the open folder holds, in byte order. Listed through its /proc name, which names
    // this very folder, whatever has been put at its path since.
    std::optional<std::vector<std::string>> sortedNames(const Side& side, int folder) {
        std::vector<std::string> names;
        std::error_code error;
        fs::directory_iterator entry(procNameOf(folder), error);
        for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
            names.push_back(entry->path().filename().string());
        }
        if (error) {
            failedOn(side, error.value());
            return std::nullopt;
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool haveSameEntries(const Side& held, int heldFolder, const Side& written, int writtenFolder) {
        const std::optional<std::vector<std::string>> heldNames = sortedNames(held, heldFolder);
        if (!heldNames) return false;
        const std::optional<std::vector<std::string>> writtenNames = sortedNames(written, writtenFolder);
        if (!writtenNames || *heldNames != *writtenNames) return false;
        return std::all_of(heldNames->begin(), heldNames->end(), [&](const std::string& name) {
            return haveSameContent(held.below(heldFolder, name), written.below(writtenFolder, name));
        });
    }

    template <typename Compare>
    bool compareOpened(const Side& held, const Side& written, int flags, Compare compare) {
        const ScopedDescriptor heldOpen(openSeen(held, flags));
        if (heldOpen.get() < 0) return false;
        const ScopedDescriptor writtenOpen(openSeen(written, flags));
        return writtenOpen.get() >= 0 && (this->*compare)(held, heldOpen.get(), written, writtenOpen.get());
    }

    bool haveSameTarget(const Side& held, const Side& written) {
        // A target longer than PATH_MAX - 1 bytes cannot be made, so a full buffer proves nothing.
        std::array<char, PATH_MAX> heldTarget {}, writtenTarget {};
        const ssize_t heldSize = ::readlinkat(held.parent, held.name.c_str(), heldTarget.data(), heldTarget.size());
        // EINVAL: no longer a link.
        if (heldSize < 0) return errno == EINVAL ? false : failedOn(held, errno);
        const ssize_t writtenSize =
            ::readlinkat(written.parent, written.name.c_str(), writtenTarget.data(), writtenTarget.size());
        return heldSize < static_cast<ssize_t>(heldTarget.size()) && heldSize == writtenSize &&
               std::memcmp(heldTarget.data(), writtenTarget.data(), static_cast<size_t>(heldSize)) == 0;
    }

    bool haveSameContent(Side held, Side written) {
        if (!look(held) || !look(written)) return false;
        const mode_t kind = held.seen.st_mode & S_IFMT;
        if (kind != (written.seen.st_mode & S_IFMT)) return false;
        switch (kind) {
        case S_IFREG:
            return held.seen.st_size == written.seen.st_size &&
                   compareOpened(held, written, O_RDONLY, &Comparer::haveSameBytes);
        case S_IFDIR:
            return compareOpened(held, written, O_RDONLY | O_DIRECTORY, &Comparer::haveSameEntries);
        case S_IFLNK:
            return haveSameTarget(held, written);
        default:
            return false;
        }
    }

    std::optional<std::pair<fs::path, std::error_code>> unreadable_;
};

// The folder `path` lies in, open only to be named from (no link at `path` itself is followed).
int openParent(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

ContentComparison compareContent(const fs::path& held, const fs::path& written) {
    const std::string heldName = held.filename().string();
    const std::string writtenName = written.filename().string();
    if (heldName.empty() || writtenName.empty()) return {};
    const ScopedDescriptor heldParent(openParent(held));
    if (heldParent.get() < 0) {
        if (isChange(errno)) return {};
        return {ContentComparison::Outcome::unreadable, {}, std::error_code(errno, std::generic_category())};
    }
    const ScopedDescriptor writtenParent(openParent(written));
    if (writtenParent.get() < 0) return {};
    return Comparer().compare({heldParent.get(), heldName, {}, true}, {writtenParent.get(), writtenName, {}, false});
}

bool hasSameContent(const fs::path& held, const fs::path& written) {
    return compareContent(held, written).outcome == ContentComparison::Outcome::same;
}

}  // namespace sonalith
