#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace sonalith {

// The one way a leftover of our own (a replacement folder, a replaced set, a holder of a cut-short
// addition) is removed with everything below it, as the desktop user that made it, not as root.
//
// Removes `path`: a file, a link (never followed: what it leads to stays) or a folder with all it
// holds. A folder that this process's effective user owns but that forbids its owner to read,
// write or search it (a set protected with `chmod -R a-w`, a copy of a user's 0500 folder) gets
// the owner's read, write and search permission just before it is emptied, and only then, since
// it is about to go. A folder of another owner is never changed: what it holds that the system
// refuses to remove stays, and the removal fails naming it.
// Returns the number of entries removed; nothing at `path` is no error.
// Throws std::filesystem::filesystem_error naming the entry that could not be removed and why.
std::uintmax_t removeTree(const std::filesystem::path& path);

// The same, reporting a failure in `error` instead of throwing. `afterEach`, when given, is called
// after each entry is removed (so that a test can end the process between any two), and must not
// throw.
std::uintmax_t removeTree(const std::filesystem::path& path, std::error_code& error,
                          const std::function<void()>& afterEach = {}) noexcept;

// The same removal from a signal handler, of the entry `name` of the folder open as
// `parentDescriptor` (an O_PATH descriptor will do): async-signal-safe, as it allocates nothing,
// takes no lock and makes only system calls a handler may make (so must `afterEach`, when given,
// called after each entry is removed). It goes at most 32 folders deep and leaves what lies
// deeper. Returns whether nothing is left at `name`.
bool removeTreeSignalSafe(int parentDescriptor, const char* name, void (*afterEach)() = nullptr) noexcept;

}  // namespace sonalith
