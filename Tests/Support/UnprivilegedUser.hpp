#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace sonalith::testsupport {

// The service runs as a desktop user, never as root, and root ignores folder modes: a test of what
// a read-only folder or another user's file does to a run must make that run as an ordinary user.

// Whether this process runs as root.
bool isRoot();

struct UnprivilegedUser {
    uid_t uid;
    gid_t gid;
};

// This process's own user when it is not root; else a user and group id that no account on the
// machine uses.
UnprivilegedUser unprivilegedUser();

// Gives `path` and everything below it (links themselves, not what they lead to) to that user,
// and lets every user pass the folders above it, so that the user can reach it. Does nothing
// when this process is not root.
void handToUnprivilegedUser(const std::filesystem::path& path);

// Runs `call` in a child process as that user (root's supplementary groups, group and user
// dropped, for good, before `call` runs) and gives its outcome as `outcomeInChild` words it, the
// child's growth bounded by `extraBytes` as there.
std::string outcomeAsUnprivilegedUser(const std::function<void()>& call, unsigned limitSeconds = 60,
                                      std::uintmax_t extraBytes = std::uintmax_t{2} << 30);

}  // namespace sonalith::testsupport
