/*
 * Takes an exclusive flock on a folder through a descriptor of the folder itself. tryTake and
 * waitFor both open the folder, lock it, then check that the path still names the opened inode.
 * tryTake returns an empty lock on any failure, and waitFor blocks and reopens if the folder was
 * replaced meanwhile. The object owns the descriptor, and closing it releases the lock.
 */
#include "Platform/Base/FolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

int openFolder(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Whether `path` still names the folder open as `descriptor`: not removed, nor put back under the
// same name, since it was opened.
bool isStillAt(int descriptor, const fs::path& path) {
    struct stat opened {}, named {};
    // lstat, not stat, so a link put at the path never matches the folder opened.
    return ::fstat(descriptor, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

FolderLock FolderLock::tryTake(const fs::path& path) {
    const int descriptor = openFolder(path);
    if (descriptor < 0) return {};
    FolderLock lock(descriptor);
    if (::flock(lock.descriptor_, LOCK_EX | LOCK_NB) != 0) {
        FolderLock none;
        // errno is read straight after flock fails; any failure other than EWOULDBLOCK leaves
        // isHeldByAnother false.
        none.isHeldByAnother_ = errno == EWOULDBLOCK;
        return none;
    }
    // Returning here destroys `lock`, closing its descriptor and so releasing the lock just taken.
    if (!isStillAt(lock.descriptor_, path)) return {};
    return lock;
}

FolderLock FolderLock::waitFor(const fs::path& path, const fs::path& shownPath) {
    for (;;) {
        const int descriptor = openFolder(path);
        if (descriptor < 0) {
            throw fs::filesystem_error("cannot lock the folder", shownPath, std::error_code(errno, std::generic_category()));
        }
        FolderLock lock(descriptor);
        int result = 0;
        // The loop body is empty: only an interrupted wait is retried.
        while ((result = ::flock(lock.descriptor_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            throw fs::filesystem_error("cannot lock the folder", shownPath, std::error_code(errno, std::generic_category()));
        }
        // Otherwise `lock` closes at the end of this pass and the path is opened again, reaching
        // whatever folder now stands there.
        if (isStillAt(lock.descriptor_, path)) return lock;
    }
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), isHeldByAnother_(other.isHeldByAnother_) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor releases its lock before the other's is taken over.
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        isHeldByAnother_ = other.isHeldByAnother_;
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace sonalith
