#pragma once

#include <filesystem>

namespace sonalith {

// Whether the entry at `held` has the very content of the entry at `written`, the one way an
// addition tells an entry it wrote from one of that name that a folder already holds: the same
// kind, and for a regular file the same bytes, for a folder the same names each of the same
// content, for a symbolic link the same target. Modes, owners and times are not compared.
//
// No link is followed, at the top or below, and nothing but a regular file is ever opened: a
// FIFO, a device or a socket is only looked at (opening one may wait for ever or act on the
// device) and is never the same as anything. Files are compared a block at a time, never loaded
// whole. Whatever cannot be looked at or read, or changes kind while it is, counts as not the
// same: an entry is taken as added only when that is proven.
bool hasSameContent(const std::filesystem::path& held, const std::filesystem::path& written);

}  // namespace sonalith
