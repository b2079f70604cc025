#pragma once

#include "Platform/Base/ScopedDescriptor.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace sonalith {

// A folder of this user's that a step of ours must change (remove from it, move into it) while its
// mode forbids its owner to read, write or search it: a set protected with `chmod -R a-w`, a
// user's 0500 folder. Its owner may open it, so the step opens it to its owner, and puts the mode
// back after where the folder stays.

// Gives the folder open as `folder` (an O_PATH descriptor will do), whose status is `status`, its
// owner's read, write and search permission when this process's user owns it and it lacks any of
// them. The owner is checked, not left to chmod to refuse: run as root, chmod would change any
// user's folder. Returns false, with errno set, when the mode cannot be changed.
bool grantOwnerAccess(const ScopedDescriptor& folder, const struct stat& status);

// Gives this user's real folder `folder` its owner's read, write and search permission where its
// mode lacks any of them, and returns its status from before (to put back); nothing when nothing
// can be looked at there. Anything else (another user's folder, a link, a file) is left as it is
// and its status returned. A failure to change the mode shows in the step that needed it.
std::optional<struct stat> openToOwner(const std::filesystem::path& folder);

// Puts back the mode `before` gave, when `folder` is still that folder and its mode changed.
// Returns false, with errno set, when that fails.
bool putBackMode(const std::filesystem::path& folder, const std::optional<struct stat>& before);

}  // namespace sonalith
