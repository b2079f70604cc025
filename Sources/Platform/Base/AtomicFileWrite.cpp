#include "Platform/Base/AtomicFileWrite.hpp"

#include "Platform/Base/FileNameLimit.hpp"
#include "Platform/Base/StepHook.hpp"
#include "Platform/Base/PlaceNamedError.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The kernel's own limit on links followed in one lookup; past it the chain is a loop.
constexpr int kMaxLinkHops = 40;

std::error_code errnoCode(int number) { return {number, std::generic_category()}; }

[[noreturn]] void throwLinkLoop(const fs::path& path) {
    throw fs::filesystem_error("cannot follow the symbolic link", path,
                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

fs::path nextInChain(const fs::path& link) {
    const fs::path next = fs::read_symlink(link);
    return next.is_absolute() ? next : link.parent_path() / next;
}

// Where a write to `path` lands: `path` itself, or, when it is a symbolic link, the name the
// chain of links ends at, so the link stays a link and its target gets the new content (as a
// plain write through the link would). A link whose target does not exist yet names that target.
fs::path endOfLinkChain(const fs::path& path) {
    fs::path target = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        if (!fs::is_symlink(fs::symlink_status(target))) return target;
        target = nextInChain(target);
    }
    throwLinkLoop(path);
}

// The descriptor `path` names when it is one of this process's own, /proc/self/fd/N by any
// spelling (/dev/fd is a link to that folder). Such a name is a link whose text ("pipe:[123]")
// leads nowhere, and reopening it fails for a socket, so the descriptor itself is written.
std::optional<int> ownDescriptorNamed(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::error_code error;
    const fs::path folder = fs::canonical(path.parent_path(), error);
    if (error) return std::nullopt;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        std::error_code ownError;
        if (folder == fs::canonical(own, ownError) && !ownError) return std::stoi(name);
    }
    return std::nullopt;
}

std::optional<int> ownDescriptorOnTheWay(const fs::path& path) {
    fs::path target = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        if (const auto descriptor = ownDescriptorNamed(target)) return descriptor;
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(target, error))) return std::nullopt;
        target = nextInChain(target);
    }
    return std::nullopt;
}

std::string descriptorName(int descriptor) {
    switch (descriptor) {
    case STDIN_FILENO: return "standard input";
    case STDOUT_FILENO: return "standard output";
    case STDERR_FILENO: return "standard error";
    default: return "descriptor " + std::to_string(descriptor);
    }
}

// A path that names one of this process's descriptors but does not exist: the descriptor is
// closed (a program started with `>&-`). Left to the system, it would end as a temporary file
// that cannot be made in /proc.
[[noreturn]] void refuseClosedDescriptor(const fs::path& path, int descriptor) {
    throw fs::filesystem_error("cannot write the file: " + descriptorName(descriptor) + " is closed", path,
                               std::make_error_code(std::errc::bad_file_descriptor));
}

// Why a temporary beside `path` could not be made, where the system's own words do not say which
// folder is wrong.
std::string temporaryFailure(const std::string& what, const fs::path& path, int failure) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (failure == ENOENT) return what + ": the folder " + folder.string() + " does not exist";
    return what;
}

const char* refusedKindName(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "neither a regular file, a FIFO nor a character device";
}

[[noreturn]] void refuse(const fs::path& path, mode_t mode) {
    const std::error_code reason = S_ISDIR(mode) ? std::make_error_code(std::errc::is_a_directory)
                                                 : std::make_error_code(std::errc::operation_not_supported);
    throw fs::filesystem_error(std::string("cannot write the file: it is ") + refusedKindName(mode), path, reason);
}

// An empty path names nothing; left to the system, it would end as a failed rename of a temporary
// the user never named.
void refuseEmptyPath(const fs::path& path, const std::string& what) {
    if (path.empty()) {
        throw fs::filesystem_error(what + ": the path is empty", std::make_error_code(std::errc::no_such_file_or_directory));
    }
}

// Writes all of `data` to a file, pipe, socket or device, resuming after a short write, an
// interruption or a full non-blocking pipe. 0 or the errno of the failure.
int writeAll(int descriptor, std::string_view data) {
    for (size_t written = 0; written < data.size();) {
        const ssize_t count = write(descriptor, data.data() + written, data.size() - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{descriptor, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
        } else if (count == 0 || errno != EINTR) {
            return count == 0 ? EIO : errno;
        }
    }
    return 0;
}

// A close that the system interrupted has still closed the descriptor on Linux.
int closeChecked(int descriptor) { return close(descriptor) != 0 && errno != EINTR ? errno : 0; }

void writeToStream(const fs::path& path, int descriptor, std::string_view data) {
    if (const int failure = writeAll(descriptor, data); failure != 0) {
        throw fs::filesystem_error("cannot write the file", path, errnoCode(failure));
    }
}

void writeToDevice(const fs::path& path, std::string_view data) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) throw fs::filesystem_error("cannot open the file", path, errnoCode(errno));
    int failure = writeAll(descriptor, data);
    if (const int closeFailure = closeChecked(descriptor); failure == 0) failure = closeFailure;
    if (failure != 0) throw fs::filesystem_error("cannot write the file", path, errnoCode(failure));
}

// ".<name>.<6 random letters>" beside `path`: the name a temporary file or folder takes, hidden
// from a plain listing and unlikely to meet another writer's. The copied part of the name is cut
// (before a UTF-8 character, never inside one) so the temporary's name stays within the file
// system's limit however long the name it stands for.
constexpr char temporaryAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t temporaryLetters = 6;

// The part of the name of `path` that a temporary beside it copies.
std::string temporaryStemOf(const fs::path& path) {
    static constexpr size_t addedBytes = 2 + temporaryLetters;  // the dot before, the dot and the letters after
    const size_t limit = nameLimitIn(path.parent_path());
    return std::string(namePrefixWithin(path.filename().string(), limit > addedBytes ? limit - addedBytes : 0));
}

fs::path temporaryNameBeside(const fs::path& path) {
    static thread_local std::mt19937 random{std::random_device{}()};
    const std::string name = temporaryStemOf(path);
    std::uniform_int_distribution<size_t> pick(0, sizeof(temporaryAlphabet) - 2);
    std::string suffix(temporaryLetters, '\0');
    for (char& c : suffix) c = temporaryAlphabet[pick(random)];
    return path.parent_path() / ("." + name + "." + suffix);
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = temporaryNameBeside(path);
        const int descriptor = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            if (replacesFile && fchmod(descriptor, existing.st_mode & 07777) != 0) {
                const int modeError = errno;
                close(descriptor);
                std::error_code ignored;
                fs::remove(candidate, ignored);
                throw fs::filesystem_error("cannot set the file's mode", path, errnoCode(modeError));
            }
            return {candidate, descriptor};
        }
        if (const int failure = errno; failure != EEXIST) {
            throw fs::filesystem_error(temporaryFailure("cannot create a temporary file", path, failure), path,
                                       errnoCode(failure));
        }
    }
    throw fs::filesystem_error("cannot create a temporary file", path, std::make_error_code(std::errc::file_exists));
}

// Writes all of `data` and flushes it to the disk, so the rename that follows never publishes a
// file whose content a crash could still lose. Closes the descriptor; 0 or the first errno.
int writeDurably(int descriptor, std::string_view data) {
    int failure = writeAll(descriptor, data);
    if (failure == 0 && fsync(descriptor) != 0) failure = errno;
    if (const int closeFailure = closeChecked(descriptor); failure == 0) failure = closeFailure;
    return failure;
}

// Makes the rename itself durable; a folder that cannot be synced changes nothing for the reader.
void syncFolder(const fs::path& folder) {
    const int descriptor = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    fsync(descriptor);
    close(descriptor);
}

void replaceFile(const fs::path& path, const fs::path& target, std::string_view data, bool passesSteps) {
    const TemporaryFile temporary = createTemporaryBeside(target);
    if (const int failure = writeDurably(temporary.descriptor, data); failure != 0) {
        std::error_code ignored;
        fs::remove(temporary.path, ignored);
        throw fs::filesystem_error("cannot write the file", path, errnoCode(failure));
    }
    if (passesSteps) passStep();
    std::error_code error;
    fs::rename(temporary.path, target, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary.path, ignored);
        throw fs::filesystem_error("cannot move the file into place", path, error);
    }
    syncFolder(target.parent_path());
    if (passesSteps) passStep();
}

void writeFileAtomically(const fs::path& path, std::string_view data, bool passesSteps) {
    refuseEmptyPath(path, "cannot write the file");
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        if (errno == ELOOP) throwLinkLoop(path);
        if (errno != ENOENT) throw fs::filesystem_error("cannot write the file", path, errnoCode(errno));
        if (const auto descriptor = ownDescriptorOnTheWay(path)) refuseClosedDescriptor(path, *descriptor);
        replaceFile(path, endOfLinkChain(path), data, passesSteps);
        return;
    }
    const mode_t mode = status.st_mode;
    if (const auto descriptor = ownDescriptorOnTheWay(path)) {
        if (!S_ISFIFO(mode) && !S_ISSOCK(mode) && !S_ISCHR(mode) && !S_ISREG(mode)) refuse(path, mode);
        writeToStream(path, *descriptor, data);
    } else if (S_ISREG(mode)) {
        replaceFile(path, endOfLinkChain(path), data, passesSteps);
    } else if (S_ISFIFO(mode) || S_ISCHR(mode)) {
        writeToDevice(path, data);
    } else {
        refuse(path, mode);
    }
}

}  // namespace

bool isTemporaryNameFor(std::string_view name, const fs::path& path) {
    const std::string stem = "." + temporaryStemOf(path) + ".";
    if (name.size() != stem.size() + temporaryLetters || !name.starts_with(stem)) return false;
    const std::string_view letters(temporaryAlphabet);
    return name.substr(stem.size()).find_first_not_of(letters) == std::string_view::npos;
}

void writeAtomically(const fs::path& path, std::string_view data) { writeFileAtomically(path, data, false); }

void writeAtomicallyInSteps(const fs::path& path, std::string_view data) { writeFileAtomically(path, data, true); }

namespace {

// The folder `replaceFolder` replaces: the end of the link chain at `path`, which must be a folder
// or nothing yet.
fs::path folderTarget(const fs::path& path) {
    refuseEmptyPath(path, "cannot write the folder");
    const fs::path target = endOfLinkChain(path);
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0) {
        if (errno == ENOENT) return target;
        throw fs::filesystem_error("cannot write the folder", path, errnoCode(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw fs::filesystem_error(std::string("cannot write the folder: it is ") +
                                       (S_ISREG(status.st_mode) ? "a file" : "not a folder"),
                                   path, std::make_error_code(std::errc::not_a_directory));
    }
    return target;
}

fs::path createTemporaryFolderBeside(const fs::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = temporaryNameBeside(path);
        if (mkdir(candidate.c_str(), 0777) == 0) return candidate;
        if (const int failure = errno; failure != EEXIST) {
            throw fs::filesystem_error(temporaryFailure("cannot create a temporary folder", path, failure), path,
                                       errnoCode(failure));
        }
    }
    throw fs::filesystem_error("cannot create a temporary folder", path, std::make_error_code(std::errc::file_exists));
}

// Puts the finished folder at `target` and returns where the old folder went, for the caller to
// remove (empty when there was none). An exchange swaps both names at once; a file system without
// it gets the old folder renamed aside first, and back when the new one cannot take its place.
fs::path swapIn(const fs::path& finished, const fs::path& target) {
    if (renameat2(AT_FDCWD, finished.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return finished;
    if (errno == ENOENT && rename(finished.c_str(), target.c_str()) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw fs::filesystem_error("cannot move the folder into place", finished, target, errnoCode(errno));
    }
    const fs::path aside = temporaryNameBeside(target);
    const bool hadOld = rename(target.c_str(), aside.c_str()) == 0;
    if (!hadOld && errno != ENOENT) throw fs::filesystem_error("cannot move the old folder aside", target, errnoCode(errno));
    if (rename(finished.c_str(), target.c_str()) != 0) {
        const int failure = errno;
        if (hadOld) rename(aside.c_str(), target.c_str());
        throw fs::filesystem_error("cannot move the folder into place", finished, target, errnoCode(failure));
    }
    return hadOld ? aside : fs::path();
}

// The new folder is in place; an old one that cannot be removed wholly only takes room.
void removeOld(const fs::path& old) {
    std::error_code ignored;
    if (!old.empty()) fs::remove_all(old, ignored);
}

}  // namespace

void replaceFolder(const fs::path& path, const std::function<void(const fs::path&)>& fill) {
    const fs::path target = folderTarget(path);
    const fs::path staging = createTemporaryFolderBeside(target);
    fs::path old;
    try {
        try {
            fill(staging);
            old = swapIn(staging, target);
        } catch (const fs::filesystem_error& error) {
            throw namingPlace(error, staging, path);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    removeOld(old);
}

void exchangeEntries(const fs::path& first, const fs::path& second) {
    if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return;
    const int failure = errno;
    const bool isUnsupported = failure == EINVAL || failure == ENOSYS || failure == ENOTSUP;
    throw fs::filesystem_error(isUnsupported ? "cannot swap the two in one step on this file system" : "cannot swap the two",
                               first, second, isUnsupported ? errnoCode(ENOTSUP) : errnoCode(failure));
}

void replaceFolderWith(const fs::path& path, const fs::path& finished) { removeOld(swapIn(finished, folderTarget(path))); }

NewFileWriter::NewFileWriter(const fs::path& path, fs::perms permissions)
    : path_(path),
      descriptor_(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(permissions))) {
    if (descriptor_ < 0) throw fs::filesystem_error("cannot create the file", path_, errnoCode(errno));
}

NewFileWriter::~NewFileWriter() {
    if (descriptor_ >= 0) close(descriptor_);
}

void NewFileWriter::append(std::string_view bytes) {
    if (const int failure = writeAll(descriptor_, bytes); failure != 0) {
        throw fs::filesystem_error("cannot write the file", path_, errnoCode(failure));
    }
}

void NewFileWriter::finish() {
    const int failure = closeChecked(descriptor_);
    descriptor_ = -1;
    if (failure != 0) throw fs::filesystem_error("cannot write the file", path_, errnoCode(failure));
}

void writeNewFile(const fs::path& path, std::string_view data) {
    NewFileWriter file(path);
    file.append(data);
    file.finish();
}

namespace {

// So that the rename never publishes a file whose content a crash could still take back. Opened
// without following a link and without waiting on a FIFO, and checked to be a regular file once
// open, so a file swapped for something else after the look is refused too.
void flushRegularFile(const fs::path& file) {
    struct stat entry {};
    if (lstat(file.c_str(), &entry) != 0) throw fs::filesystem_error("cannot find the finished file", file, errnoCode(errno));
    if (!S_ISREG(entry.st_mode)) {
        throw fs::filesystem_error("the finished file is not a regular file", file, errnoCode(EINVAL));
    }
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) throw fs::filesystem_error("cannot open the finished file", file, errnoCode(errno));
    struct stat status {};
    int failure = fstat(descriptor, &status) != 0 ? errno : 0;
    if (failure == 0 && !S_ISREG(status.st_mode)) failure = EINVAL;
    if (failure == 0 && fsync(descriptor) != 0) failure = errno;
    close(descriptor);
    if (failure != 0) throw fs::filesystem_error("cannot flush the finished file", file, errnoCode(failure));
}

}  // namespace

// A file system without renames that refuse to replace gets a look followed by a plain rename.
bool placeIfAbsent(const fs::path& finished, const fs::path& path) {
    if (renameat2(AT_FDCWD, finished.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    const int failure = errno;
    if (failure == EEXIST) return false;
    if (failure != EINVAL && failure != ENOSYS && failure != ENOTSUP) {
        throw fs::filesystem_error("cannot move into place", finished, path, errnoCode(failure));
    }
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) return false;
    if (rename(finished.c_str(), path.c_str()) != 0) {
        throw fs::filesystem_error("cannot move into place", finished, path, errnoCode(errno));
    }
    return true;
}

void placeFinishedFile(const fs::path& file, const fs::path& path) {
    flushRegularFile(file);
    if (!placeIfAbsent(file, path)) {
        struct stat existing {};
        if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
            throw fs::filesystem_error("refusing to replace what is not a regular file", path,
                                       std::make_error_code(std::errc::file_exists));
        }
        if (rename(file.c_str(), path.c_str()) != 0) {
            throw fs::filesystem_error("cannot move the file into place", file, path, errnoCode(errno));
        }
    }
    syncFolder(path.parent_path());
}

}  // namespace sonalith
