/*
 * Pairs a mutex-guarded map of model arrays, keyed by name, with two static helpers: a float copy
 * into a possibly strided array and a bounds-checked zero-copy view. Allocation and view errors
 * from ANEMemoryUtils are rethrown as DiarizerError. getPooledBuffer reuses the stored array when
 * its shape and type match and otherwise replaces it. optimizedCopy takes a memcpy fast path for
 * dense destinations. For strided ones it falls back to writeRun, which walks the destination one
 * innermost row at a time.
 */
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"

#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// An empty shape gives 1, the element count of a scalar.
int64_t product(const std::vector<int64_t>& shape) {
    int64_t result = 1;
    for (int64_t dimension : shape) {
        result *= dimension;
    }
    return result;
}

// Writes `count` values from row-major position `start` on, where `valueAt(i)` gives the i-th.
template <typename ValueAt>
void writeRun(MultiArray& destination, int64_t start, int64_t count, ValueAt&& valueAt) {
    float* data = destination.data<float>();
    if (destination.isDense()) {
        for (int64_t i = 0; i < count; ++i) {
            data[start + i] = valueAt(i);
        }
        return;
    }
    // Within one innermost row, successive elements lie `step` apart in storage, so each row needs
    // only one storageOffset call.
    const int64_t rowLength = destination.shape().empty() ? 1 : destination.shape().back();
    const int64_t step = destination.strides().empty() ? 1 : destination.strides().back();
    int64_t i = 0;
    while (i < count) {
        const int64_t position = start + i;
        const int64_t rowStart = destination.storageOffset(position);
        // Shape [2,3], start 2, count 3: the first pass writes one element to finish row 0, and
        // the second pass writes two elements from row 1.
        const int64_t inRow = std::min(count - i, rowLength - position % rowLength);
        for (int64_t k = 0; k < inRow; ++k) {
            data[rowStart + k * step] = valueAt(i + k);
        }
        i += inRow;
    }
}

}  // namespace

MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape,
                                                  MultiArrayDataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // The allocator's error is mapped to the diarizer's error type, so callers catch only
        // DiarizerError.
        throw DiarizerError::memoryAllocationFailed();
    }
}

MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                               MultiArrayDataType dataType) {
    // The lock is held across any allocation, so two callers asking for a new key get the same
    // stored array.
    std::lock_guard lock(bufferLock_);
    auto found = bufferPool_.find(key);
    // A hit needs both the same shape and the same data type; any mismatch falls through and
    // replaces the entry.
    if (found != bufferPool_.end() && found->second.shape() == shape && found->second.dataType() == dataType) {
        return found->second;
    }
    MultiArray array = createAlignedArray(shape, dataType);
    bufferPool_.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    bufferPool_.insert_or_assign(key, createAlignedArray(shape, dataType));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MultiArray& destination, int64_t offset,
                                       bool pad) {
    // offset == count is allowed: nothing then fits, and nothing is written.
    if (destination.dataType() != MultiArrayDataType::Float32 || offset < 0 || offset > destination.count()) {
        return;
    }
    const int64_t available = destination.count() - offset;
    // With count 10, offset 4 and 3 source floats, available is 6 and copied is 3; with pad,
    // positions 7 to 9 become 0.
    const int64_t copied = std::min(available, static_cast<int64_t>(source.size()));
    if (copied > 0 && destination.isDense()) {
        std::memcpy(destination.data<float>() + offset, source.data(), static_cast<size_t>(copied) * sizeof(float));
    } else {
        writeRun(destination, offset, copied, [&](int64_t i) { return source[static_cast<size_t>(i)]; });
    }
    if (pad && copied < available) {
        writeRun(destination, offset + copied, available - copied, [](int64_t) { return 0.0f; });
    }
}

MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const std::vector<int64_t>& shape,
                                                  int64_t offset) {
    // Source shape [4,5] holds 20 elements, so shape [2,5] at offset 12 needs 22 and is refused.
    if (offset < 0 || offset + product(shape) > product(source.shape())) {
        throw DiarizerError::invalidArrayBounds();
    }
    // The dense count can fit while a padded layout of several dimensions does not; the padded
    // extent test refuses that too.
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        throw DiarizerError::invalidArrayBounds();
    }
}

}  // namespace sonalith
