#pragma once

#include <string>

namespace sonalith {

// The name under /proc/self/fd that stands for the entry open as `descriptor`.
std::string procNameOf(int descriptor);

// A file descriptor this scope owns: closed when the object goes. A negative one (a failed open)
// is held as it is and closed never.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~ScopedDescriptor();
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

    int get() const { return descriptor_; }
    bool isOpen() const { return descriptor_ >= 0; }

    // The name under /proc/self/fd that stands for this very entry: opening it opens the entry the
    // descriptor holds, whatever has since been put at the name it was opened by. It is how an
    // O_PATH descriptor, which takes no read or fchmod, is read or changed.
    std::string procName() const;

private:
    int descriptor_;
};

}  // namespace sonalith
