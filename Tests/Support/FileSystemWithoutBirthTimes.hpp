#pragma once

#include <filesystem>
#include <string>

namespace sonalith::testsupport {

// A file system that keeps no birth times (ext4 with 128-byte inodes), for tests of what code that
// tells entries apart by identity does where only the device and inode are known: there a folder
// removed and made again at the same name gets the same inode and looks the very same.
//
// `mountFileSystemWithoutBirthTimes` acts on the CURRENT process: it gives it a mount namespace of
// its own (with every mount made private, so nothing it mounts is seen outside), makes `image` a
// fresh 32 MiB sparse file system (mkfs.ext4 -q -I 128 -F) and loop-mounts it on the folder
// `mountPoint` (which must exist). Call it in a child process (outcomeInChild), so the test
// process keeps its namespace; the mount, and the loop device, go when the child ends. It needs
// root, mkfs.ext4 (Debian package e2fsprogs), mount(8) (package mount) and a free loop device; CI
// machines may lack a loop device or refuse the mount: then it mounts nothing and says why, and
// the test skips with that reason. `image` must not lie below `mountPoint`.
//
//     const std::string outcome = outcomeInChild([&] {
//         const MountAttempt mount = mountFileSystemWithoutBirthTimes(dir / "image", dir / "mounted");
//         if (!mount.isMounted) throw std::runtime_error(mount.whyNot);
//         ...  // the checks, each throwing its failure
//     });
//     if (outcome.starts_with(kNoFileSystemWithoutBirthTimes)) GTEST_SKIP() << outcome;
//     EXPECT_EQ(outcome, "returned");
struct MountAttempt {
    bool isMounted = false;
    std::string whyNot;  // when not mounted: kNoFileSystemWithoutBirthTimes and the reason
};

inline constexpr const char* kNoFileSystemWithoutBirthTimes = "no file system without birth times: ";

MountAttempt mountFileSystemWithoutBirthTimes(const std::filesystem::path& image, const std::filesystem::path& mountPoint);

}  // namespace sonalith::testsupport
