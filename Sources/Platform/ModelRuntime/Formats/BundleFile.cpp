/*
 * Confines paths to a model bundle and reads bundle files whole. `readBundleTextFile` chains the
 * steps in order. `pathInsideBundle` keeps the name inside the canonical root, and
 * `openRegularFile` refuses FIFOs and devices without blocking. The size is then capped before the
 * buffer is allocated, so an oversized file is never read.
 */
#include "Platform/ModelRuntime/Formats/BundleFile.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sonalith::ml {

namespace fs = std::filesystem;

namespace {

// Compares path components, not characters, so "/a/bc" is not inside "/a/b". At least one
// component past the root is required, so the root itself does not count as inside.
bool isInside(const fs::path& candidate, const fs::path& root) {
    auto rootPart = root.begin();
    auto part = candidate.begin();
    for (; rootPart != root.end(); ++rootPart, ++part) {
        if (rootPart->empty()) continue;  // trailing separator
        if (part == candidate.end() || *part != *rootPart) return false;
    }
    return part != candidate.end();
}

[[noreturn]] void fail(const std::string& message) { throw ModelError(ModelError::Kind::malformed, message); }

}  // namespace

std::optional<fs::path> pathInsideBundle(const fs::path& bundleRoot, const fs::path& relative) {
    const fs::path normal = relative.lexically_normal();
    // These are rejected before the file system is touched. lexically_normal folds "a/../.." into
    // "..", so any climb past the start shows up as a leading "..".
    if (normal.empty() || normal.is_absolute() || *normal.begin() == "..") return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(bundleRoot, error);
    if (error) return std::nullopt;
    // weakly_canonical resolves links in the existing part of the path. A link that points out of
    // the bundle therefore ends up outside `root` and fails the check below.
    const fs::path resolved = fs::weakly_canonical(bundleRoot / normal, error);
    if (error || !isInside(resolved, root)) return std::nullopt;
    return resolved;
}

int openRegularFile(const fs::path& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. The type is then tested
    // with fstat on this descriptor, so it is the type of the file actually opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string readBundleTextFile(const fs::path& bundleRoot, const std::string& name, const std::string& errorPrefix,
                               std::uintmax_t maxBytes) {
    const auto path = pathInsideBundle(bundleRoot, name);
    if (!path) fail(errorPrefix + ": " + name + " leads outside the bundle");
    const int fd = openRegularFile(*path);
    if (fd < 0) fail(errorPrefix + ": " + name + (errno == EINVAL ? " is not a regular file" : " cannot be read"));
    struct stat info {};
    // The size comes from the open descriptor, so the cap applies to the file being read. The
    // message shows the cap in whole MiB.
    if (::fstat(fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        ::close(fd);
        fail(errorPrefix + ": " + name + " is larger than " + std::to_string(maxBytes >> 20) + " MiB");
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::read(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        // A read of zero bytes, for example from a file that shrank, ends the loop. The comparison
        // after close then reports it as unreadable.
        if (count <= 0) break;
        done += static_cast<size_t>(count);
    }
    ::close(fd);
    if (done != text.size()) fail(errorPrefix + ": cannot read " + name);
    return text;
}

}  // namespace sonalith::ml
