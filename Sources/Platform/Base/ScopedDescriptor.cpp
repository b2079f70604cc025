/*
 * Closes the owned descriptor when the scope ends, skipping negative ones, and names any
 * descriptor by its /proc/self/fd entry.
 */
#include "Platform/Base/ScopedDescriptor.hpp"

#include <unistd.h>

namespace sonalith {

ScopedDescriptor::~ScopedDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string procNameOf(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

std::string ScopedDescriptor::procName() const { return procNameOf(descriptor_); }

}  // namespace sonalith
