#include "Platform/Base/Descriptor.hpp"

#include <unistd.h>

namespace sonalith {

Descriptor::~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace sonalith
