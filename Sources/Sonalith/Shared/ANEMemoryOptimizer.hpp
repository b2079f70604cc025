#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace sonalith {

// A named pool of aligned model arrays (see ANEMemoryUtils) that a model stage refills for every
// chunk instead of allocating, plus a fast copy of floats into an array and a zero-copy view.
// Errors are DiarizerError: memoryAllocationFailed ("Failed to allocate ANE-aligned memory.")
// and invalidArrayBounds ("Array bounds exceeded for zero-copy view.").
//
// The pool is guarded by a lock; the arrays themselves are not: a pooled array handed to two
// users is shared by both.
class ANEMemoryOptimizer {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    ANEMemoryOptimizer() = default;

    // A new zeroed aligned array.
    ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType) const;

    // The array pooled under `key` when its shape and type match (not cleared); otherwise a new
    // zeroed array stored under `key` in place of any other.
    ml::MultiArray getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                   ml::MultiArrayDataType dataType);
    // Stores a new zeroed array under `key`, replacing any array there.
    void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                ml::MultiArrayDataType dataType);
    void clearBufferPool();

    // Copies `source` into the destination's elements from row-major position `offset` on,
    // as many as fit; with `pad`, the positions after the copied ones are set to 0. Honours the
    // destination's strides. Does nothing for a destination that is not Float32 or an offset
    // outside 0 ... count.
    static void optimizedCopy(std::span<const float> source, ml::MultiArray& destination, int64_t offset, bool pad);

    // A view of `shape` with padded strides on the source's storage, `offset` elements in.
    // Throws invalidArrayBounds when it would reach past the source.
    static ml::MultiArray createZeroCopyView(const ml::MultiArray& source, const std::vector<int64_t>& shape,
                                             int64_t offset);

private:
    std::map<std::string, ml::MultiArray> bufferPool_;
    mutable std::mutex bufferLock_;
};

}  // namespace sonalith
