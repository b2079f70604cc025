#include "Sonalith/Shared/Download/DownloadPlacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

std::error_code systemError(int code) { return {code, std::generic_category()}; }

// So that the rename never publishes a file whose content a crash could still take back.
void syncRegularFile(const fs::path& file) {
    struct stat entry {};
    if (::lstat(file.c_str(), &entry) != 0) {
        throw fs::filesystem_error("cannot find the downloaded file", file, systemError(errno));
    }
    if (!S_ISREG(entry.st_mode)) {
        throw fs::filesystem_error("the downloaded file is not a regular file", file, systemError(EINVAL));
    }
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) throw fs::filesystem_error("cannot open the downloaded file", file, systemError(errno));
    struct stat status {};
    int failure = ::fstat(descriptor, &status) != 0 ? errno : 0;
    if (failure == 0 && !S_ISREG(status.st_mode)) failure = EINVAL;
    if (failure == 0 && ::fsync(descriptor) != 0) failure = errno;
    ::close(descriptor);
    if (failure != 0) throw fs::filesystem_error("cannot flush the downloaded file", file, systemError(failure));
}

// Makes the rename itself durable; a folder that cannot be synced changes nothing for the reader.
void syncFolder(const fs::path& folder) {
    const int descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

// A rename that cannot replace anything; false when something stands at `destination`. A file
// system without such renames gets a check followed by a plain rename.
bool renameWithoutReplacing(const fs::path& file, const fs::path& destination) {
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int error = errno;
    if (error == EEXIST) return false;
    if (error != EINVAL && error != ENOSYS) {
        throw fs::filesystem_error("cannot move the file into place", file, destination, systemError(error));
    }
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) return false;
    if (::rename(file.c_str(), destination.c_str()) != 0) {
        throw fs::filesystem_error("cannot move the file into place", file, destination, systemError(errno));
    }
    return true;
}

}  // namespace

void placeDownloadedFile(const fs::path& file, const fs::path& destination) {
    syncRegularFile(file);
    if (!renameWithoutReplacing(file, destination)) {
        struct stat existing {};
        if (::lstat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
            throw fs::filesystem_error("refusing to replace what is not a regular file", destination,
                                       std::make_error_code(std::errc::file_exists));
        }
        if (::rename(file.c_str(), destination.c_str()) != 0) {
            throw fs::filesystem_error("cannot move the file into place", file, destination, systemError(errno));
        }
    }
    syncFolder(destination.parent_path());
}

}  // namespace sonalith
