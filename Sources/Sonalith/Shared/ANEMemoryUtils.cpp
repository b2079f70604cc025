/*
 * Builds and moves model arrays in a padded, 64-byte aligned layout. calculateOptimalStrides fixes
 * the layout, createAlignedArray allocates storage sized from it and hands ownership to the array
 * through a deleter that calls std::free, and createZeroCopyView lays a new shape over an existing
 * array's bytes while holding a copy of that array. strideAwareCopy and convertToFloat16 share
 * forEachRow, which visits the start of each innermost row in both layouts, so the padding between
 * rows is skipped rather than walked. No state is kept between calls.
 */
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace sonalith::ANEMemoryUtils {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// Rounds up to the next multiple of a positive `multiple`: roundUp(20, 16) is 32, roundUp(32, 16)
// stays 32, and 0 gives 0.
int64_t roundUp(int64_t value, int64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Elements from the first to one past the last element the layout reaches; 0 when empty.
int64_t capacityOf(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    // The outermost stride spans one outer slice, so multiplying it by the outer extent covers the
    // whole layout, padding included: shape {2, 3, 20} with strides {96, 32, 1} gives 192.
    return shape.empty() ? 0 : strides[0] * shape[0];
}

// A scalar has no strides and counts as dense; otherwise the last stride must be 1 for each row to
// be one contiguous run that a single memmove can take.
bool hasInnermostStrideOne(const MultiArray& array) {
    return array.strides().empty() || array.strides().back() == 1;
}

// Calls `visit(sourceOffset, destinationOffset)` for the first element of every innermost row,
// outer indices in row-major order.
template <typename Visit>
void forEachRow(const std::vector<int64_t>& shape, const std::vector<int64_t>& sourceStrides,
                const std::vector<int64_t>& destinationStrides, Visit&& visit) {
    // The shape must have at least one axis; the innermost axis is left to the visitor, which
    // handles a whole row per call.
    const size_t outer = shape.size() - 1;
    for (size_t axis = 0; axis < outer; ++axis) {
        // An empty outer axis means there are no rows, so nothing is visited; an empty innermost
        // axis is not checked here and would still give visits with zero-length rows.
        if (shape[axis] == 0) {
            return;
        }
    }
    std::vector<int64_t> index(outer, 0);
    while (true) {
        int64_t sourceOffset = 0;
        int64_t destinationOffset = 0;
        // Both offsets are rebuilt from the full index for each row, in elements of each layout,
        // rather than updated incrementally.
        for (size_t axis = 0; axis < outer; ++axis) {
            sourceOffset += index[axis] * sourceStrides[axis];
            destinationOffset += index[axis] * destinationStrides[axis];
        }
        visit(sourceOffset, destinationOffset);
        size_t axis = outer;
        // Odometer step: bump the last outer index and carry into the axis before it whenever one
        // reaches its extent; for outer extents {2, 3} the index runs {0,0}, {0,1}, {0,2}, {1,0}
        // and so on, and after {1,2} every axis carries.
        while (axis > 0 && ++index[axis - 1] == shape[axis - 1]) {
            index[axis - 1] = 0;
            --axis;
        }
        // The carry ran past axis 0, so every row has been visited; for a rank-1 shape outer is 0,
        // so the single row is visited once and this returns at once.
        if (axis == 0) {
            return;
        }
    }
}

}  // namespace

ANEMemoryError::ANEMemoryError(Kind kind, const char* message) : SonalithError(message), kind(kind) {}

ANEMemoryError ANEMemoryError::allocationFailed() {
    return ANEMemoryError(Kind::allocationFailed, "Aligned array allocation failed.");
}

ANEMemoryError ANEMemoryError::invalidShape() {
    return ANEMemoryError(Kind::invalidShape, "Aligned array shape is invalid.");
}

ANEMemoryError ANEMemoryError::unsupportedDataType() {
    return ANEMemoryError(Kind::unsupportedDataType, "Aligned array data type is not supported.");
}

std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
    const size_t rank = shape.size();
    std::vector<int64_t> strides(rank, 1);
    if (rank < 2) {
        return strides;
    }
    // Only the second-innermost stride is padded: shape {4, 3, 20} gives strides[1] = roundUp(20,
    // 16) = 32, strides[0] = 32 * 3 = 96, so {96, 32, 1}.
    strides[rank - 2] = roundUp(shape[rank - 1], aneTileSize);
    // k runs from rank - 3 down to 0; testing k-- > 0 stops the unsigned index before it wraps,
    // and for rank 2 the loop does not run.
    for (size_t k = rank - 2; k-- > 0;) {
        strides[k] = strides[k + 1] * shape[k + 1];
    }
    return strides;
}

size_t getElementSize(MultiArrayDataType dataType) {
    switch (dataType) {
    case MultiArrayDataType::Float16: return 2;
    case MultiArrayDataType::Double: return 8;
    // Any type not named above is taken as 4 bytes.
    default: return 4;
    }
}

MultiArray createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType, bool zeroClear) {
    // The product of the nonzero dimensions must stay at most a sixteenth of the int64 maximum; a
    // zero dimension counts as 1 so it neither divides by zero nor ends the check early.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 16;
    int64_t product = 1;
    for (int64_t dimension : shape) {
        if (dimension < 0) {
            throw ANEMemoryError::invalidShape();
        }
        // Checked before multiplying, so the product itself never overflows; exceeding the limit
        // is reported as an allocation failure, not an invalid shape.
        if (dimension != 0 && product > limit / dimension) {
            throw ANEMemoryError::allocationFailed();
        }
        product *= dimension == 0 ? 1 : dimension;
    }
    const std::vector<int64_t> strides = calculateOptimalStrides(shape);
    const int64_t capacity = capacityOf(shape, strides);
    // At least one 64-byte block even for an empty or scalar array, and always a multiple of 64 as
    // aligned_alloc requires: 192 Float16 elements give 384 bytes, while a capacity of 0 gives 64.
    const int64_t bytes = std::max<int64_t>(aneAlignment,
                                            roundUp(capacity * static_cast<int64_t>(getElementSize(dataType)),
                                                    aneAlignment));
    void* storage = std::aligned_alloc(aneAlignment, static_cast<size_t>(bytes));
    if (storage == nullptr) {
        throw ANEMemoryError::allocationFailed();
    }
    // Without zeroClear both the elements and the row padding hold whatever the allocator left.
    if (zeroClear) {
        std::memset(storage, 0, static_cast<size_t>(bytes));
    }
    // If wrap throws, the storage is freed here and the exception rethrown; on success the lambda
    // passed to wrap is what releases it.
    try {
        return MultiArray::wrap(storage, shape, dataType, strides, [](void* data) { std::free(data); });
    } catch (...) {
        std::free(storage);
        throw;
    }
}

MultiArray createZeroCopyView(const MultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                              const std::optional<std::vector<int64_t>>& strides) {
    // Without explicit strides the view gets the padded layout of its own shape, not the source's
    // strides.
    const std::vector<int64_t> viewStrides = strides.value_or(calculateOptimalStrides(shape));
    // A rank mismatch and a negative offset, dimension or stride are all rejected before any
    // extent is computed.
    if (viewStrides.size() != shape.size() || offset < 0) {
        throw ANEMemoryError::invalidShape();
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0 || viewStrides[i] < 0) {
            throw ANEMemoryError::invalidShape();
        }
    }
    const int64_t viewExtent = capacityOf(shape, viewStrides);
    const int64_t sourceCapacity = capacityOf(source.shape(), source.strides());
    // The view's extent past `offset` must fit in the source's capacity, both in elements: on a
    // {2, 3, 20} source (capacity 192), a {3, 20} view (extent 96) at offset 96 just fits.
    if (sourceCapacity < offset + viewExtent) {
        throw ANEMemoryError::invalidShape();
    }
    // The offset counts elements, so it is scaled by the source's element size to a byte address;
    // with Float32, offset 96 moves 384 bytes.
    auto* start = static_cast<unsigned char*>(const_cast<void*>(source.dataPointer())) +
                  offset * static_cast<int64_t>(getElementSize(source.dataType()));
    // The view holds a handle on the source so its storage cannot go away underneath it.
    return MultiArray::wrap(start, shape, source.dataType(), viewStrides, [keep = source](void*) {});
}

void strideAwareCopy(const MultiArray& source, MultiArray& destination) {
    // Mismatched shapes, a scalar and an empty array all return without touching the destination.
    if (source.shape() != destination.shape() || source.shape().empty() || source.count() == 0) {
        return;
    }
    // Different element types or a strided innermost axis are handed to the array's own copyFrom.
    if (source.dataType() != destination.dataType() || !hasInnermostStrideOne(source) ||
        !hasInnermostStrideOne(destination)) {
        destination.copyFrom(source);
        return;
    }
    const size_t elementBytes = getElementSize(source.dataType());
    auto* to = static_cast<unsigned char*>(destination.dataPointer());
    const auto* from = static_cast<const unsigned char*>(source.dataPointer());
    // Identical strides mean identical layouts, padding included, so one move of the whole byte
    // extent suffices.
    if (source.strides() == destination.strides()) {
        std::memmove(to, from, source.byteExtent());
        return;
    }
    // Otherwise each innermost row is contiguous in both arrays and moves as one block of
    // shape.back() elements, for example 80 bytes for a Float32 row of 20, placed at each layout's
    // own row offset.
    const size_t rowBytes = static_cast<size_t>(source.shape().back()) * elementBytes;
    forEachRow(source.shape(), source.strides(), destination.strides(),
               [&](int64_t sourceOffset, int64_t destinationOffset) {
                   std::memmove(to + destinationOffset * static_cast<int64_t>(elementBytes),
                                from + sourceOffset * static_cast<int64_t>(elementBytes), rowBytes);
               });
}

MultiArray convertToFloat16(const MultiArray& source) {
    if (source.dataType() != MultiArrayDataType::Float32) {
        throw ANEMemoryError::unsupportedDataType();
    }
    // The result has the padded strides of the shape, which may differ from the source's; its
    // padding is left unfilled, since only real elements are written.
    MultiArray result = createAlignedArray(source.shape(), MultiArrayDataType::Float16, false);
    // An empty source returns the allocated but unfilled result.
    if (source.count() == 0) {
        return result;
    }
    // A scalar has no rows to walk, so its single value is converted directly.
    if (source.shape().empty()) {
        *result.data<uint16_t>() = ml::floatToFloat16(*source.data<float>());
        return result;
    }
    // Walk both layouts row by row: a padded source or result is not one dense run.
    const auto innermost = static_cast<size_t>(source.shape().back());
    const int64_t sourceStep = source.strides().back();
    const float* from = source.data<float>();
    uint16_t* to = result.data<uint16_t>();
    forEachRow(source.shape(), source.strides(), result.strides(), [&](int64_t sourceOffset, int64_t resultOffset) {
        // A dense source row converts in one bulk call; otherwise each element is read at the
        // source's inner stride while the result row, whose inner stride is 1, is written densely.
        if (sourceStep == 1) {
            ml::floatToFloat16(from + sourceOffset, to + resultOffset, innermost);
            return;
        }
        for (size_t i = 0; i < innermost; ++i) {
            to[resultOffset + static_cast<int64_t>(i)] = ml::floatToFloat16(from[sourceOffset + static_cast<int64_t>(i) * sourceStep]);
        }
    });
    return result;
}

}  // namespace sonalith::ANEMemoryUtils
