#include "Platform/Base/OwnerAccess.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace sonalith {

bool grantOwnerAccess(const ScopedDescriptor& folder, const struct stat& status) {
    if (status.st_uid != ::geteuid() || (status.st_mode & S_IRWXU) == S_IRWXU) return true;
    // An O_PATH descriptor takes no fchmod; its /proc name does, and names this very folder.
    return ::chmod(folder.procName().c_str(), (status.st_mode | S_IRWXU) & 07777) == 0;
}

std::optional<struct stat> openToOwner(const std::filesystem::path& folder) {
    const ScopedDescriptor entry(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.isOpen() || ::fstat(entry.get(), &status) != 0) return std::nullopt;
    // A failure shows in the step that needed the access, which names the entry.
    if (S_ISDIR(status.st_mode)) grantOwnerAccess(entry, status);
    return status;
}

bool putBackMode(const std::filesystem::path& folder, const std::optional<struct stat>& before) {
    struct stat now {};
    if (!before || ::lstat(folder.c_str(), &now) != 0 || now.st_ino != before->st_ino || now.st_dev != before->st_dev ||
        (now.st_mode & 07777) == (before->st_mode & 07777)) {
        return true;
    }
    return ::chmod(folder.c_str(), before->st_mode & 07777) == 0;
}

}  // namespace sonalith
