#pragma once

#include <filesystem>
#include <system_error>

namespace sonalith {

// What comparing the entry a folder holds with the one an addition wrote found. An entry that
// could not be read is not the same either, but its holder is told why: a mode, a mount or a
// failing disk the user can do something about, rather than content that differs.
struct ContentComparison {
    enum class Outcome { same, differs, unreadable };
    Outcome outcome = Outcome::differs;
    // unreadable: what in the held entry could not be read (empty for the entry itself, else its
    // path inside it), and why.
    std::filesystem::path unreadablePart;
    std::error_code reason;
};

// Compares the entry at `held` with the entry at `written`, the one way an addition tells an
// entry it wrote from one of that name that a folder already holds: the same kind, and for a
// regular file the same bytes, for a folder the same names each of the same content, for a
// symbolic link the same target. Modes, owners and times are not compared.
//
// No link is followed, at the top or below, and nothing but a regular file is ever opened: a
// FIFO, a device or a socket is only looked at (opening one may wait for ever or act on the
// device) and is never the same as anything. Files are compared a block at a time, never loaded
// whole. An entry is taken as the same only when that is proven: what changes kind or goes while
// it is compared differs, and what in `held` cannot be looked at, opened, listed or read is
// unreadable (only where its content had to be read: a file of another size differs).
ContentComparison compareContent(const std::filesystem::path& held, const std::filesystem::path& written);

// Whether compareContent finds the two the same.
bool hasSameContent(const std::filesystem::path& held, const std::filesystem::path& written);

}  // namespace sonalith
