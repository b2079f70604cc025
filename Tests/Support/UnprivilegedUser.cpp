/*
 * Lets tests run code without root's rights. A process that is not root uses its own ids. Under
 * root, an id with no account or group is picked, handToUnprivilegedUser gives the test's files to
 * it, and outcomeAsUnprivilegedUser's child switches to it.
 */
#include "Support/UnprivilegedUser.hpp"

#include "Support/GuardedCall.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

bool isRoot() { return ::geteuid() == 0; }

UnprivilegedUser unprivilegedUser() {
    if (!isRoot()) return {::geteuid(), ::getegid()};
    // Found once per process: the first id from 47913 upward with neither a passwd entry nor a
    // group of that number, used as both uid and gid.
    static const UnprivilegedUser unused = [] {
        for (uid_t id = 47913;; ++id) {
            if (::getpwuid(id) == nullptr && ::getgrgid(static_cast<gid_t>(id)) == nullptr) {
                return UnprivilegedUser{id, static_cast<gid_t>(id)};
            }
        }
    }();
    return unused;
}

void handToUnprivilegedUser(const fs::path& path) {
    if (!isRoot()) return;
    const UnprivilegedUser user = unprivilegedUser();
    const fs::path absolute = fs::absolute(path);
    // Adds the others-search bit to every folder above the path, excluding "/", so the new owner
    // can reach it; the 07777 mask keeps only mode bits for chmod.
    for (fs::path above = absolute.parent_path(); above.has_relative_path(); above = above.parent_path()) {
        struct stat status {};
        if (::stat(above.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) == 0) {
            ::chmod(above.c_str(), (status.st_mode | S_IXOTH) & 07777);
        }
    }
    const auto give = [&](const fs::path& entry) {
        // lchown changes a symbolic link itself, not its target.
        if (::lchown(entry.c_str(), user.uid, user.gid) != 0) {
            throw std::runtime_error("cannot hand " + entry.string() + " to the test user: " + std::strerror(errno));
        }
    };
    give(absolute);
    if (!fs::is_directory(fs::symlink_status(absolute))) return;
    for (const auto& entry : fs::recursive_directory_iterator(absolute)) give(entry.path());
}

std::string outcomeAsUnprivilegedUser(const std::function<void()>& call, unsigned limitSeconds, std::uintmax_t extraBytes) {
    return outcomeInChild(
        [&] {
            if (isRoot()) {
                const UnprivilegedUser user = unprivilegedUser();
                // The groups and the gid are changed before setuid, since after setuid the process
                // can no longer change them.
                if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
                    throw std::runtime_error(std::string("cannot become the test user: ") + std::strerror(errno));
                }
            }
            call();
        },
        limitSeconds, extraBytes);
}

}  // namespace sonalith::testsupport
