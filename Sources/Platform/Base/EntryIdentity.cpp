/*
 * Identifies a file-system entry by its device, inode and, where the file system reports it, birth
 * time, all read through statx. It can write that identity as one line of text and parse the line
 * back. isSameAs compares two identities and uses birth times only when both have them.
 */
#include "Platform/Base/EntryIdentity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

namespace sonalith {

namespace {

// Device packs the major number into the high 32 bits and the minor number into the low 32 bits.
// Birth time is set only when stx_mask says the file system supplied it.
std::optional<EntryIdentity> identityAt(int folder, const char* name, int flags) {
    struct statx status {};
    if (::statx(folder, name, flags, STATX_INO | STATX_BTIME, &status) != 0) return std::nullopt;
    EntryIdentity identity;
    identity.device = (std::uint64_t{status.stx_dev_major} << 32) | status.stx_dev_minor;
    identity.inode = status.stx_ino;
    if ((status.stx_mask & STATX_BTIME) != 0) {
        identity.birthSeconds = status.stx_btime.tv_sec;
        identity.birthNanoseconds = status.stx_btime.tv_nsec;
    }
    return identity;
}

}  // namespace

// AT_SYMLINK_NOFOLLOW identifies a link itself, not what it leads to.
std::optional<EntryIdentity> EntryIdentity::of(const std::filesystem::path& path) {
    return identityAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

// An empty name with AT_EMPTY_PATH makes statx describe the open descriptor itself.
std::optional<EntryIdentity> EntryIdentity::of(int descriptor) { return identityAt(descriptor, "", AT_EMPTY_PATH); }

std::string EntryIdentity::text() const {
    std::string line = std::to_string(device) + " " + std::to_string(inode);
    // Text is "device inode" or "device inode seconds.nanoseconds", for example "12 34 56.7".
    if (birthSeconds && birthNanoseconds) line += " " + std::to_string(*birthSeconds) + "." + std::to_string(*birthNanoseconds);
    return line;
}

namespace {

// Reads one number and then requires `end` and consumes it. An `end` of '\0' means the text must
// stop right after the number.
template <typename Number>
bool readNumber(std::string_view& text, Number& number, char end) {
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || rest == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(rest - text.data()));
    if (text.empty()) return end == '\0';
    if (text.front() != end) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<EntryIdentity> EntryIdentity::parse(std::string_view text) {
    EntryIdentity identity;
    if (!readNumber(text, identity.device, ' ')) return std::nullopt;
    // A space still left after the device means a third, birth field follows, so the inode must be
    // ended by a space.
    const bool hasBirth = text.find(' ') != std::string_view::npos;
    if (!readNumber(text, identity.inode, hasBirth ? ' ' : '\0')) return std::nullopt;
    if (!hasBirth) return text.empty() ? std::optional(identity) : std::nullopt;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    if (!readNumber(text, seconds, '.') || !readNumber(text, nanoseconds, '\0') || !text.empty()) return std::nullopt;
    identity.birthSeconds = seconds;
    identity.birthNanoseconds = nanoseconds;
    return identity;
}

bool EntryIdentity::isSameAs(const EntryIdentity& other) const {
    if (device != other.device || inode != other.inode) return false;
    // Two identities compare birth times only when both have them, so one without a birth time
    // matches on device and inode alone.
    if (birthSeconds && other.birthSeconds) {
        return *birthSeconds == *other.birthSeconds && birthNanoseconds == other.birthNanoseconds;
    }
    return true;
}

}  // namespace sonalith
