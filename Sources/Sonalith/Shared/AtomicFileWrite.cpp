#include "Sonalith/Shared/AtomicFileWrite.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Where a write to `path` lands: `path` itself, or, when it is a symbolic link, the file the chain
// of links ends at, so the link stays a link and its target gets the new content (as a plain
// write through the link would). A link whose target does not exist yet names that target.
fs::path writeTarget(const fs::path& path) {
    fs::path target = path;
    // The kernel's own limit on links followed in one lookup; past it the chain is a loop.
    for (int hop = 0; hop < 40; ++hop) {
        if (!fs::is_symlink(fs::symlink_status(target))) return target;
        const fs::path next = fs::read_symlink(target);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    throw fs::filesystem_error("cannot follow the symbolic link", path,
                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// A new, empty temporary file beside `path`, open for writing, with the mode a plain write would
// leave: the mode of the file it replaces, else 0666 less the umask. Created with 0666 so the
// kernel applies the umask itself (mkstemp would leave it readable by its owner only, and reading
// the umask in a threaded process would race).
struct TemporaryFile {
    fs::path path;
    int descriptor;
};

TemporaryFile createTemporaryBeside(const fs::path& path) {
    struct stat existing {};
    const bool replacesFile = stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device entropy;
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(6, '\0');
        for (char& c : suffix) c = alphabet[pick(entropy)];
        const fs::path candidate = path.parent_path() / ("." + path.filename().string() + "." + suffix);
        const int descriptor = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            if (replacesFile && fchmod(descriptor, existing.st_mode & 07777) != 0) {
                const int modeError = errno;
                close(descriptor);
                std::error_code ignored;
                fs::remove(candidate, ignored);
                throw fs::filesystem_error("cannot set the file's mode", path,
                                           std::error_code(modeError, std::generic_category()));
            }
            return {candidate, descriptor};
        }
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create a temporary file", path,
                                       std::error_code(errno, std::generic_category()));
        }
    }
    throw fs::filesystem_error("cannot create a temporary file", path, std::make_error_code(std::errc::file_exists));
}

// Writes all of `data` and flushes it to the disk, so the rename that follows never publishes a
// file whose content a crash could still lose. Closes the descriptor; 0 or the first errno.
int writeDurably(int descriptor, std::string_view data) {
    int failure = 0;
    for (size_t written = 0; written < data.size() && failure == 0;) {
        const ssize_t count = write(descriptor, data.data() + written, data.size() - written);
        if (count >= 0) {
            written += static_cast<size_t>(count);
        } else if (errno != EINTR) {
            failure = errno;
        }
    }
    if (failure == 0 && fsync(descriptor) != 0) failure = errno;
    if (close(descriptor) != 0 && failure == 0 && errno != EINTR) failure = errno;
    return failure;
}

// Makes the rename itself durable; a folder that cannot be synced changes nothing for the reader.
void syncFolder(const fs::path& folder) {
    const int descriptor = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    fsync(descriptor);
    close(descriptor);
}

}  // namespace

void writeAtomically(const fs::path& path, std::string_view data) {
    const fs::path target = writeTarget(path);
    const TemporaryFile temporary = createTemporaryBeside(target);
    if (const int failure = writeDurably(temporary.descriptor, data); failure != 0) {
        std::error_code ignored;
        fs::remove(temporary.path, ignored);
        throw fs::filesystem_error("cannot write the file", path, std::error_code(failure, std::generic_category()));
    }
    std::error_code error;
    fs::rename(temporary.path, target, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary.path, ignored);
        throw fs::filesystem_error("cannot move the file into place", temporary.path, target, error);
    }
    syncFolder(target.parent_path());
}

}  // namespace sonalith
