#pragma once

#include <filesystem>
#include <stop_token>

namespace sonalith {

// Holds an exclusive advisory lock (flock) on a repository folder while its files download,
// so that two downloads of one set, in this process or another, never share a ".partial"
// file: the second waits until the first is done and then finds the files in place.
//
// The constructor makes the folder when it is missing and waits, polling, until the lock is
// free; a stop request ends the wait with CancellationError. Throws std::system_error when the
// folder cannot be opened or locked. The lock goes when the object does (or the process
// ends); its holder may remove the folder, and a waiter then locks the folder made anew.
class RepositoryLock {
public:
    RepositoryLock(const std::filesystem::path& folder, std::stop_token stop = {});
    ~RepositoryLock();
    RepositoryLock(const RepositoryLock&) = delete;
    RepositoryLock& operator=(const RepositoryLock&) = delete;

private:
    bool lockFolderAtPath(const std::filesystem::path& folder, const std::stop_token& stop);
    void release();

    int descriptor_ = -1;
};

}  // namespace sonalith
