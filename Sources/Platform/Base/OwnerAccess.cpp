#include "Platform/Base/OwnerAccess.hpp"

#include <unistd.h>

namespace sonalith {

std::optional<struct stat> openToOwner(const std::filesystem::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return std::nullopt;
    if (S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & S_IRWXU) != S_IRWXU) {
        [[maybe_unused]] const int ignored = ::chmod(folder.c_str(), (status.st_mode | S_IRWXU) & 07777);
    }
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
