/*
 * Mounts a fresh ext4 image whose 128-byte inodes leave no room for birth times, so tests can meet
 * such a file system. It needs root, finds mkfs.ext4 and mount, gives the process a private mount
 * namespace, makes a sparse image, formats it, loop-mounts it and checks that the mount point
 * changed device. Each step that fails returns a refusal whose message starts with
 * kNoFileSystemWithoutBirthTimes and says why; the programs run as forked children, which share
 * the new namespace.
 */
#include "Support/FileSystemWithoutBirthTimes.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace sonalith::testsupport {

namespace fs = std::filesystem;

namespace {

// 32 << 20 = 33,554,432 bytes, 32 MiB.
constexpr off_t kImageBytes = off_t{32} << 20;

MountAttempt refused(const std::string& why) { return {false, kNoFileSystemWithoutBirthTimes + why}; }

// Reads errno when called, so it must come straight after the failing call.
std::string withErrno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The program as PATH finds it, or in the system folders, which a PATH outside a login shell may
// leave out.
std::optional<fs::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // PATH folders come first, then the system folders; empty entries are skipped and the first
    // executable found wins. With PATH unset only the system folders are searched.
    std::istringstream folders(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs `program` with `arguments`; nothing when it exits with 0, else what it said.
std::optional<std::string> failureOf(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The argv pointers point into `words`, which must stay unchanged until execv.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int output[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; dup2 gives it stdout and
    // stderr as fresh descriptors without that flag.
    if (::pipe2(output, O_CLOEXEC) != 0) return withErrno("cannot make a pipe");
    const pid_t child = ::fork();
    if (child < 0) return withErrno("cannot start " + program.string());
    // If execv fails the child exits with 127, reported as a failure with no output.
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent closed its write end above, so read reaches end of file once the child's copies
    // close; reads interrupted by a signal are retried, other errors stop reading.
    std::string said;
    char piece[1024];
    for (ssize_t count; (count = ::read(output[0], piece, sizeof piece)) != 0;) {
        if (count > 0) said.append(piece, static_cast<std::size_t>(count));
        else if (errno != EINTR) break;
    }
    ::close(output[0]);
    int status = 0;
    // Retries only when a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit with status 0 counts as success; a child killed by a signal is a failure.
    // Trailing newlines are trimmed from the message.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return program.filename().string() + " failed: " + said;
}

std::optional<std::string> failureToMakeImage(const fs::path& image) {
    // Truncates any existing image; ftruncate extends the file sparsely, and the descriptor is
    // closed before the result is checked.
    const int file = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return withErrno("cannot make " + image.string());
    const bool isSized = ::ftruncate(file, kImageBytes) == 0;
    ::close(file);
    if (!isSized) return withErrno("cannot size " + image.string());
    return std::nullopt;
}

// A mount shows as the folder lying on a different device from its parent; a failed stat counts as
// not mounted.
bool isMountedOn(const fs::path& mountPoint) {
    struct stat folder {}, above {};
    return ::stat(mountPoint.c_str(), &folder) == 0 && ::stat((mountPoint / "..").c_str(), &above) == 0 &&
           folder.st_dev != above.st_dev;
}

}  // namespace

MountAttempt mountFileSystemWithoutBirthTimes(const fs::path& image, const fs::path& mountPoint) {
    if (::geteuid() != 0) return refused("needs root, to mount");
    const std::optional<fs::path> makeFileSystem = findProgram("mkfs.ext4");
    if (!makeFileSystem) return refused("mkfs.ext4 is missing (Debian package e2fsprogs)");
    const std::optional<fs::path> mount = findProgram("mount");
    if (!mount) return refused("mount is missing (Debian package mount)");
    // Forked children inherit this namespace, so the mount program's loop mount stays inside it.
    if (::unshare(CLONE_NEWNS) != 0) return refused(withErrno("cannot have a mount namespace of its own"));
    // Else a mount here would show in every namespace that shares "/" with the one left.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return refused(withErrno("cannot make the mounts private"));
    }
    if (const auto failure = failureToMakeImage(image)) return refused(*failure);
    // 128-byte inodes have no room for a birth time.
    if (const auto failure = failureOf(*makeFileSystem, {"-q", "-I", "128", "-F", image.string()})) return refused(*failure);
    if (const auto failure = failureOf(*mount, {"-t", "ext4", "-o", "loop", image.string(), mountPoint.string()})) {
        return refused(*failure);
    }
    // Guards against a zero exit status that left nothing mounted.
    if (!isMountedOn(mountPoint)) return refused("mount reported success, but nothing is mounted on " + mountPoint.string());
    return {true, ""};
}

}  // namespace sonalith::testsupport
