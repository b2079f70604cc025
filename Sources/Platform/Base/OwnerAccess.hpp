#pragma once

#include "Platform/Base/ScopedDescriptor.hpp"

#include <sys/stat.h>

namespace sonalith {

// A folder of this user's that a leftover's removal must empty while its mode forbids its owner to
// read, write or search it: a copy of a user's 0500 folder. Its owner may open it, and the folder
// is about to go, so the removal opens it to its owner.

// Gives the folder open as `folder` (an O_PATH descriptor will do), whose status is `status`, its
// owner's read, write and search permission when this process's user owns it and it lacks any of
// them. The owner is checked, not left to chmod to refuse: run as root, chmod would change any
// user's folder. Returns false, with errno set, when the mode cannot be changed.
bool grantOwnerAccess(const ScopedDescriptor& folder, const struct stat& status);

}  // namespace sonalith
