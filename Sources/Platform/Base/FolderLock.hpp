#pragma once

#include <filesystem>

namespace sonalith {

// An exclusive lock (flock) on a folder itself, taken through a descriptor of that folder: the
// folder's listing gains nothing. It is held while the object lives, and goes with the process
// however it ends, a kill too. A lock is only ever held on the folder the path names once it is
// taken: a folder removed, or replaced under the same name, while the lock was sought is never
// taken for the one there now. The same process taking the lock of one folder twice waits on
// itself: each object is a lock of its own. Not thread-safe: one object per thread.
class FolderLock {
public:
    // The lock of the real folder (never a link to one) `path` names, taken without waiting:
    // none when another holds it (see isHeldByAnother), or when it cannot be opened or taken.
    static FolderLock tryTake(const std::filesystem::path& path);
    // The lock of the real folder `path` names, once no one else holds it. Throws
    // std::filesystem::filesystem_error naming `shownPath` when it cannot be opened or locked.
    static FolderLock waitFor(const std::filesystem::path& path, const std::filesystem::path& shownPath);

    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    bool isTaken() const { return descriptor_ >= 0; }
    // Not taken, as another process (or another object of this one) holds it.
    bool isHeldByAnother() const { return isHeldByAnother_; }

private:
    explicit FolderLock(int descriptor) : descriptor_(descriptor) {}

    int descriptor_ = -1;
    bool isHeldByAnother_ = false;
};

}  // namespace sonalith
