/*
 * Removes a whole tree without following symbolic links, in two independent ways. removeTree opens
 * the parent of the path, then removeEntryAt walks depth first through descriptors: it gives the
 * owner access to each folder before listing it, and stops at the first failure, keeping its path
 * and errno beside the count removed. removeTreeSignalSafe takes a parent descriptor and a name,
 * allocates nothing, reads folders with getdents64 into a stack buffer, goes at most 32 folders
 * deep and returns only whether nothing is left. Both call the given callback after each unlink
 * that succeeds.
 */
#include "Platform/Base/TreeRemoval.hpp"

#include "Platform/Base/OwnerAccess.hpp"
#include "Platform/Base/ScopedDescriptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The first entry that could not be removed: the caller's path joined with the names below it, and
// the errno.
struct Failure {
    fs::path path;
    int error;
};

// One removal as it goes: its first failure, and what runs after each entry it removes.
struct Removal {
    std::optional<Failure> failure;
    // Held by reference, so the caller's function must outlive the removal.
    const std::function<void()>& afterEach;

    void removedOne() const {
        if (afterEach) afterEach();
    }
};

// Read, write and search for the owner: listing a folder and unlinking its entries needs all
// three.
constexpr mode_t kOwnerAll = S_IRUSR | S_IWUSR | S_IXUSR;

// Reads every name before any is removed. `error` is 0 when the listing ends normally, else the
// errno of the open, fdopendir or readdir that failed; names read before a readdir failure are
// still returned.
std::vector<std::string> namesIn(int folder, int& error) {
    std::vector<std::string> names;
    // Opening "." gives a new readable descriptor even when `folder` is O_PATH; fdopendir then
    // owns it, so only its own failure needs a close by hand.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        error = errno;
        return names;
    }
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        error = errno;
        ::close(listing);
        return names;
    }
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    error = errno;
    ::closedir(stream);
    return names;
}

// Removes the entry `name` of the folder open as `parent`, shown as `shown` in a failure.
std::uintmax_t removeEntryAt(int parent, const std::string& name, const fs::path& shown, Removal& removal);

std::uintmax_t emptyFolder(int folder, const fs::path& shown, Removal& removal) {
    int listError = 0;
    std::uintmax_t removed = 0;
    for (const std::string& name : namesIn(folder, listError)) {
        removed += removeEntryAt(folder, name, shown / name, removal);
        if (removal.failure) return removed;
    }
    // A listing error is reported only once every name that was read has been removed.
    if (listError != 0) removal.failure = Failure{shown, listError};
    return removed;
}

std::uintmax_t removeEntryAt(int parent, const std::string& name, const fs::path& shown, Removal& removal) {
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) removal.failure = Failure{shown, errno};
        return 0;
    }
    // Anything but a folder, a symbolic link included, is unlinked itself; ENOENT means it is
    // already gone and is no failure.
    if (!S_ISDIR(status.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) == 0) {
            removal.removedOne();
            return 1;
        }
        if (errno != ENOENT) removal.failure = Failure{shown, errno};
        return 0;
    }
    // O_NOFOLLOW makes a folder swapped for a link after fstatat fail here rather than be
    // followed; the fstat that follows gives the status of the entry actually opened.
    const ScopedDescriptor folder(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (folder.get() < 0 || ::fstat(folder.get(), &opened) != 0) {
        removal.failure = Failure{shown, errno};
        return 0;
    }
    if (!grantOwnerAccess(folder, opened)) {
        removal.failure = Failure{shown, errno};
        return 0;
    }
    // Children first, then the folder itself, which can only be unlinked once empty.
    std::uintmax_t removed = emptyFolder(folder.get(), shown, removal);
    if (removal.failure) return removed;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
        removal.removedOne();
        return removed + 1;
    }
    if (errno != ENOENT) removal.failure = Failure{shown, errno};
    return removed;
}

struct Outcome {
    std::uintmax_t removed = 0;
    std::optional<Failure> failure;
};

Outcome removeAll(const fs::path& path, const std::function<void()>& afterEach) {
    // A trailing separator leaves no filename: "a/b/" becomes "a/b", giving name "b" and parent
    // "a". "/" has no relative path, so its name is empty and it is refused with EINVAL, as are
    // "." and "..".
    const fs::path plain = !path.has_filename() && path.has_relative_path() ? path.parent_path() : path;
    const std::string name = plain.filename().string();
    if (name.empty() || name == "." || name == "..") return {0, Failure{path, EINVAL}};
    const fs::path parentPath = plain.has_parent_path() ? plain.parent_path() : fs::path(".");
    const ScopedDescriptor parent(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        // A missing parent means there is nothing to remove: no entries removed and no failure.
        if (errno == ENOENT) return {};
        return {0, Failure{path, errno}};
    }
    Removal removal{std::nullopt, afterEach};
    const std::uintmax_t removed = removeEntryAt(parent.get(), name, plain, removal);
    return {removed, std::move(removal.failure)};
}

// The signal-safe removal: what a handler may call, and nothing it allocates.
constexpr int kSignalSafeDepth = 32;

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool removeEntrySignalSafe(int parent, const char* name, int depth, void (*afterEach)());

// Empties the folder open as `folder`. Removing entries while reading a folder may make the
// reading skip some, so it reads again from the start until a pass finds nothing to remove.
bool emptyFolderSignalSafe(int folder, int depth, void (*afterEach)()) {
    // A stack buffer, so nothing is allocated. getdents64 reads on from the descriptor's offset,
    // so the lseek to 0 starts each pass over.
    alignas(dirent64) char listing[2048];
    for (;;) {
        if (::lseek(folder, 0, SEEK_SET) != 0) return false;
        bool isAnyLeft = false;
        bool isAnyRemoved = false;
        for (;;) {
            const ssize_t count = ::getdents64(folder, listing, sizeof listing);
            if (count < 0) return false;
            if (count == 0) break;
            for (ssize_t offset = 0; offset < count;) {
                const auto* entry = reinterpret_cast<const dirent64*>(listing + offset);
                offset += entry->d_reclen;
                if (isDotOrDotDot(entry->d_name)) continue;
                isAnyLeft = true;
                isAnyRemoved = removeEntrySignalSafe(folder, entry->d_name, depth + 1, afterEach) || isAnyRemoved;
            }
        }
        // Done once a pass sees nothing but "." and "..". If a pass saw entries but removed none,
        // it gives up rather than looping for ever: a file that cannot be unlinked gives isAnyLeft
        // true and isAnyRemoved false, so false.
        if (!isAnyLeft) return true;
        if (!isAnyRemoved) return false;
    }
}

// Unlinks `name` of `parent` (`flags` as unlinkat takes them) and then calls `afterEach`, if any.
// Returns whether nothing is left at `name`.
bool unlinkSignalSafe(int parent, const char* name, int flags, void (*afterEach)()) {
    // ENOENT counts as success, since the name is gone either way.
    if (::unlinkat(parent, name, flags) != 0) return errno == ENOENT;
    if (afterEach != nullptr) afterEach();
    return true;
}

bool removeEntrySignalSafe(int parent, const char* name, int depth, void (*afterEach)()) {
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(status.st_mode)) return unlinkSignalSafe(parent, name, 0, afterEach);
    // The top entry is depth 0. A folder at depth 32 or deeper is left, and the result is false.
    if (depth >= kSignalSafeDepth) return false;
    // As in grantOwnerAccess: only a folder of this user's is ever changed.
    if (status.st_uid == ::geteuid() && (status.st_mode & kOwnerAll) != kOwnerAll &&
        ::fchmodat(parent, name, (status.st_mode | kOwnerAll) & 07777, 0) != 0) {
        return false;
    }
    // O_RDONLY rather than O_PATH, because getdents64 needs a readable descriptor.
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    const bool isEmptied = emptyFolderSignalSafe(folder, depth, afterEach);
    ::close(folder);
    // The folder is unlinked only if it was emptied.
    return isEmptied && unlinkSignalSafe(parent, name, AT_REMOVEDIR, afterEach);
}

}  // namespace

bool removeTreeSignalSafe(int parentDescriptor, const char* name, void (*afterEach)()) noexcept {
    if (name[0] == '\0' || isDotOrDotDot(name)) return false;
    // errno is saved and restored so the code a handler interrupts sees it unchanged.
    const int savedErrno = errno;
    const bool isRemoved = removeEntrySignalSafe(parentDescriptor, name, 0, afterEach);
    errno = savedErrno;
    return isRemoved;
}

std::uintmax_t removeTree(const fs::path& path, std::error_code& error, const std::function<void()>& afterEach) noexcept {
    error.clear();
    try {
        const Outcome outcome = removeAll(path, afterEach);
        if (outcome.failure) error = std::error_code(outcome.failure->error, std::generic_category());
        return outcome.removed;
    } catch (const std::bad_alloc&) {
        error = std::make_error_code(std::errc::not_enough_memory);
        return 0;
    }
}

// The throwing form reports the first failing path and its errno in a filesystem_error.
std::uintmax_t removeTree(const fs::path& path) {
    const Outcome outcome = removeAll(path, {});
    if (outcome.failure) {
        throw fs::filesystem_error("cannot remove", outcome.failure->path,
                                   std::error_code(outcome.failure->error, std::generic_category()));
    }
    return outcome.removed;
}

}  // namespace sonalith
