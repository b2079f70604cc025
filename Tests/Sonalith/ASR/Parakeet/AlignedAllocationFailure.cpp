/*
 * Lets tests make chosen aligned_alloc calls fail. A shared size and count decide, in takeFailure,
 * whether a call of that size uses up one planned failure and returns null with ENOMEM.
 */
#include "AlignedAllocationFailure.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<std::size_t> failingBytes{0};
std::atomic<int> failuresToCome{0};

bool takeFailure(std::size_t size) {
    if (size != failingBytes.load()) return false;
    int left = failuresToCome.load();
    // The compare-exchange loop takes at most one failure per call, even when threads race for the
    // last one.
    while (left > 0 && !failuresToCome.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

// Replaces the C library's aligned_alloc for this program; posix_memalign does the real work.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (takeFailure(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* memory = nullptr;
    // posix_memalign rejects alignments below sizeof(void*), hence the max.
    return ::posix_memalign(&memory, std::max(alignment, sizeof(void*)), size) == 0 ? memory : nullptr;
}

namespace sonalith::parakeettest {

AlignedAllocationFailure::AlignedAllocationFailure(std::size_t bytes, int count) {
    // Zeroing the count first keeps any call from matching the new size against an old count.
    failuresToCome.store(0);
    failingBytes.store(bytes);
    failuresToCome.store(count);
}

AlignedAllocationFailure::~AlignedAllocationFailure() {
    failuresToCome.store(0);
    failingBytes.store(0);
}

int AlignedAllocationFailure::failuresLeft() const { return failuresToCome.load(); }

}  // namespace sonalith::parakeettest
