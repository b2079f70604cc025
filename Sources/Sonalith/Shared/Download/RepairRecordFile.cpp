#include "Sonalith/Shared/Download/RepairRecordFile.hpp"

#include "Platform/Base/OwnLeftover.hpp"
#include "Platform/Base/ScopedDescriptor.hpp"
#include "Sonalith/Shared/Download/SetReplacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The name a record of `token` takes before its rename: its own, so that it never meets an entry
// of the user's.
std::string temporaryName(const std::string& token) { return std::string(SetReplacement::markerName) + "." + token; }

[[noreturn]] void fail(const fs::path& shownFolder, const std::string& name, int error) {
    throw fs::filesystem_error("cannot write the repair's record", shownFolder / name,
                               std::error_code(error, std::generic_category()));
}

int writeAll(int descriptor, std::string_view data) {
    for (std::size_t written = 0; written < data.size();) {
        const ssize_t count = ::write(descriptor, data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return count == 0 ? EIO : errno;
        written += static_cast<std::size_t>(count);
    }
    return ::fsync(descriptor) == 0 ? 0 : errno;
}

void syncFolder(int folder) {
    const ScopedDescriptor reading(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (reading.isOpen()) ::fsync(reading.get());
}

// A record of `token` that a run cut short left under the name it takes before its rename: only a
// file of this user's that reads back as that record.
void dropTemporary(int folder, const fs::path& shownFolder, const std::string& token) {
    const std::string name = temporaryName(token);
    const auto text = readOwnRecord(procNameOf(folder) + "/" + name, RepairRecordFile::maxBytes);
    const auto record = text ? RepairRecord::parse(*text) : std::nullopt;
    if (!record || record->token != token) return;
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) fail(shownFolder, name, errno);
}

RepairRecordFile foreign(std::string why) { return {RepairRecordFile::State::foreign, std::nullopt, std::move(why)}; }

}  // namespace

RepairRecordFile RepairRecordFile::in(const fs::path& folder) {
    const fs::path path = folder / SetReplacement::markerName;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return foreign(std::string("it cannot be looked at: ") + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) return foreign("it is not a regular file");
    if (status.st_uid != ::geteuid()) return foreign("it belongs to another user (uid " + std::to_string(status.st_uid) + ")");
    if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
        return foreign("it holds more than the " + std::to_string(maxBytes) + " bytes a record may");
    }
    const auto text = readOwnRecord(path, maxBytes);
    if (!text) return foreign("it cannot be read");
    auto record = RepairRecord::parse(*text);
    if (!record) return foreign("it is of another format, or cut short (an earlier version's, or a damaged one)");
    return {State::ours, std::move(record), {}};
}

void RepairRecordFile::write(int folder, const fs::path& shownFolder, const RepairRecord& record) {
    const char* name = SetReplacement::markerName;
    const std::string temporary = temporaryName(record.token);
    dropTemporary(folder, shownFolder, record.token);
    // An unnamed file gets a name only once it is whole, so a kill leaves no part of one; where
    // the file system has none, the temporary name is written first.
    ScopedDescriptor unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    const ScopedDescriptor named(
        unnamed.isOpen() ? -1 : ::openat(folder, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
    const int descriptor = unnamed.isOpen() ? unnamed.get() : named.get();
    if (descriptor < 0) fail(shownFolder, name, errno);
    if (const int error = writeAll(descriptor, record.text()); error != 0) fail(shownFolder, name, error);
    if (unnamed.isOpen()) {
        if (::linkat(AT_FDCWD, unnamed.procName().c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) {
            syncFolder(folder);
            return;
        }
        // One is there already: the new one takes its place in one rename.
        if (errno != EEXIST ||
            ::linkat(AT_FDCWD, unnamed.procName().c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            fail(shownFolder, name, errno);
        }
    }
    if (::renameat(folder, temporary.c_str(), folder, name) != 0) fail(shownFolder, name, errno);
    syncFolder(folder);
}

void RepairRecordFile::remove(int folder, const fs::path& shownFolder, const std::string& token) {
    dropTemporary(folder, shownFolder, token);
    const RepairRecordFile standing = in(procNameOf(folder));
    if (standing.state != State::ours || standing.record->token != token) return;
    if (::unlinkat(folder, SetReplacement::markerName, 0) != 0 && errno != ENOENT) {
        throw fs::filesystem_error("cannot remove the repair's record", shownFolder / SetReplacement::markerName,
                                   std::error_code(errno, std::generic_category()));
    }
}

}  // namespace sonalith
