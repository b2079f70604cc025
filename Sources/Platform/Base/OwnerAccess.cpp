#include "Platform/Base/OwnerAccess.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace sonalith {

bool grantOwnerAccess(const ScopedDescriptor& folder, const struct stat& status) {
    if (status.st_uid != ::geteuid() || (status.st_mode & S_IRWXU) == S_IRWXU) return true;
    // An O_PATH descriptor takes no fchmod; its /proc name does, and names this very folder.
    return ::chmod(folder.procName().c_str(), (status.st_mode | S_IRWXU) & 07777) == 0;
}

}  // namespace sonalith
