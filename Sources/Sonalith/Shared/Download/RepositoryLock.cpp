#include "Sonalith/Shared/Download/RepositoryLock.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Sonalith/Shared/CancellationError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace sonalith {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

// Opens the folder (making it when missing) and waits for its lock. True when the lock is
// held on the folder that is at the path now: a holder may have removed the folder meanwhile,
// and a lock on a removed folder guards nothing.
bool RepositoryLock::lockFolderAtPath(const std::filesystem::path& folder, const std::stop_token& stop) {
    std::filesystem::create_directories(folder);
    // O_NOFOLLOW: the lock belongs to the folder itself, never to what a planted link names.
    descriptor_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
    bool hasWaited = false;
    while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) throw std::system_error(error, std::generic_category(), "cannot lock " + printableText(folder.string()));
        if (!hasWaited) downloadLogger().info("Waiting for another download into " + printableText(folder.string()));
        hasWaited = true;
        if (stop.stop_requested()) throw CancellationError();
        std::this_thread::sleep_for(kPollInterval);
    }
    struct stat locked {};
    struct stat current {};
    return ::fstat(descriptor_, &locked) == 0 && ::lstat(folder.c_str(), &current) == 0 &&
           locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
}

RepositoryLock::RepositoryLock(const std::filesystem::path& folder, std::stop_token stop) {
    try {
        while (!lockFolderAtPath(folder, stop)) release();
    } catch (...) {
        release();
        throw;
    }
}

void RepositoryLock::release() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

RepositoryLock::~RepositoryLock() { release(); }

}  // namespace sonalith
