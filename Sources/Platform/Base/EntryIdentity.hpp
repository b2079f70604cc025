#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Which entry of the file system a name stood for when it was looked at: its device and inode,
// and its birth time where the file system keeps one, so that an entry made later in its place
// (which may get the same inode number: ext4 gives a removed entry's inode to the next one made)
// is told apart. A leftover of an interrupted run records the identity of what it will act on,
// and proves by it that what stands there later is that very entry.
// Limits: a birth time moves in ticks of the file system's clock (a few milliseconds), so an
// entry made in the same tick as the one it replaced is not told apart; where no birth time is
// kept (ext4 with 128-byte inodes, older file systems), none made later with the same inode is.
struct EntryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<std::int64_t> birthSeconds;
    std::optional<std::uint32_t> birthNanoseconds;

    // The identity of what `path` names, a link itself and not what it leads to; nothing when
    // nothing is there or it cannot be looked at.
    static std::optional<EntryIdentity> of(const std::filesystem::path& path);
    // The identity of the entry open as `descriptor` (an O_PATH descriptor will do).
    static std::optional<EntryIdentity> of(int descriptor);

    // One line of text ("device inode [seconds.nanoseconds]"), and back; parse gives nothing for
    // any other text.
    std::string text() const;
    static std::optional<EntryIdentity> parse(std::string_view text);

    // The same entry: same device and inode, and the same birth time when both have one.
    bool isSameAs(const EntryIdentity& other) const;
};

}  // namespace sonalith
