#pragma once

#include <cstddef>

namespace sonalith::parakeettest {

// Makes memory run out at one chosen point: while an object lives, the next `count` calls of the
// process's aligned_alloc for exactly `bytes` bytes answer null, whichever thread makes them.
// The test program's own aligned_alloc stands in for the C library's to do this; every other call
// is served as usual. One object at a time.
class AlignedAllocationFailure {
public:
    explicit AlignedAllocationFailure(std::size_t bytes, int count = 1);
    ~AlignedAllocationFailure();
    AlignedAllocationFailure(const AlignedAllocationFailure&) = delete;
    AlignedAllocationFailure& operator=(const AlignedAllocationFailure&) = delete;

    // How many of the planned failures have not happened yet.
    int failuresLeft() const;
};

}  // namespace sonalith::parakeettest
