/*
 * Implements MultiArray, a strided number array whose storage is either allocated here
 * (zero-filled, 64-byte aligned, freed through a shared owner) or wrapped from caller memory. Both
 * constructors and wrap validate the shape through checkedCount, and every element read or write
 * goes through readElement and writeElement, which convert between the stored type and double.
 * Elements are reached either by a full index (checkedOffset) or by a row-major linear index
 * (storageOffset). copyFrom walks two layouts at once, and clone builds a dense array and copies
 * into it.
 */
#include "Platform/ModelRuntime/MultiArray.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/FreshPages.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace sonalith::ml {
namespace {

// Each check in this file reports through here as ModelError invalidInput, and it never returns.
[[noreturn]] void invalid(const std::string& message) {
    throw ModelError(ModelError::Kind::invalidInput, message);
}

// Element offset of a full index; fails on a wrong rank or an index outside the shape.
int64_t checkedOffset(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                      std::span<const int64_t> index) {
    // The rank must match exactly, because a shorter index is not padded.
    if (index.size() != shape.size()) {
        invalid("multi-array index of rank " + std::to_string(index.size()) + " for shape " + shapeText(shape));
    }
    int64_t offset = 0;
    for (size_t i = 0; i < index.size(); ++i) {
        if (index[i] < 0 || index[i] >= shape[i]) {
            invalid("multi-array index is outside " + shapeText(shape));
        }
        // The offset is the dot product of index and strides: index [1,2] with strides [4,1] gives
        // 6.
        offset += index[i] * strides[i];
    }
    return offset;
}

// Each step tests count against max / dimension before multiplying, so overflow is caught before
// it happens. A zero dimension skips the test and makes the count 0, and rank 0 yields 1.
int64_t checkedCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t dimension : shape) {
        if (dimension < 0) {
            invalid("multi-array shape " + shapeText(shape) + " has a negative dimension");
        }
        if (dimension != 0 && count > std::numeric_limits<int64_t>::max() / dimension) {
            invalid("multi-array shape " + shapeText(shape) + " is too large");
        }
        count *= dimension;
    }
    return count;
}

// Elements from the data pointer up to and including the furthest reachable one.
int64_t extentElements(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides, int64_t count) {
    // An empty array reaches no element, and shape-1 would be -1 for a zero dimension. Otherwise
    // the last element is at the sum of (shape-1)*stride: shape [2,3] with strides [4,1] gives 6,
    // so the extent is 7 elements.
    if (count == 0) {
        return 0;
    }
    int64_t last = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        last += (shape[i] - 1) * strides[i];
    }
    return last + 1;
}

double readElement(const void* data, MultiArrayDataType type, int64_t offset) {
    switch (type) {
    case MultiArrayDataType::Float16: return float16ToFloat(static_cast<const uint16_t*>(data)[offset]);
    case MultiArrayDataType::Float32: return static_cast<const float*>(data)[offset];
    case MultiArrayDataType::Double: return static_cast<const double*>(data)[offset];
    case MultiArrayDataType::Int32: return static_cast<const int32_t*>(data)[offset];
    }
    return 0.0;
}

int32_t toInt32(double value) {
    // Saturates instead of casting out of range: 3e9 becomes INT32_MAX. The bounds lie one past
    // each limit, so -2147483648.5 still truncates into range. NaN fails both comparisons and, not
    // being above zero, maps to INT32_MIN.
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return value > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

void writeElement(void* data, MultiArrayDataType type, int64_t offset, double value) {
    switch (type) {
    case MultiArrayDataType::Float16:
        static_cast<uint16_t*>(data)[offset] = floatToFloat16(static_cast<float>(value));
        break;
    case MultiArrayDataType::Float32: static_cast<float*>(data)[offset] = static_cast<float>(value); break;
    case MultiArrayDataType::Double: static_cast<double*>(data)[offset] = value; break;
    case MultiArrayDataType::Int32: static_cast<int32_t*>(data)[offset] = toInt32(value); break;
    }
}

}  // namespace

const char* toString(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::Float16: return "Float16";
    case MultiArrayDataType::Float32: return "Float32";
    case MultiArrayDataType::Double: return "Double";
    case MultiArrayDataType::Int32: return "Int32";
    }
    return "unknown";
}

size_t elementSize(MultiArrayDataType type) {
    switch (type) {
    case MultiArrayDataType::Float16: return 2;
    case MultiArrayDataType::Double: return 8;
    case MultiArrayDataType::Float32:
    case MultiArrayDataType::Int32: return 4;
    }
    return 4;
}

std::vector<int64_t> MultiArray::denseStrides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    // Builds the strides from innermost to outermost, so [2,3,4] gives [12,4,1]. A zero dimension
    // counts as 1 so that strides stay positive: [2,0,4] gives [4,4,1].
    for (size_t i = shape.size(); i-- > 1;) {
        strides[i - 1] = strides[i] * std::max<int64_t>(shape[i], 1);
    }
    return strides;
}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType)
    : MultiArray(shape, dataType, denseStrides(shape)) {}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
    count_ = checkedCount(shape_);
    if (strides_.size() != shape_.size()) {
        invalid("multi-array strides " + shapeText(strides_) + " do not match shape " + shapeText(shape_));
    }
    for (int64_t stride : strides_) {
        if (stride < 0) {
            invalid("multi-array strides " + shapeText(strides_) + " must not be negative");
        }
    }
    const int64_t extent = extentElements(shape_, strides_, count_);
    const size_t size = elementSize(dataType_);
    // Halving the limit leaves room for the round-up to 64 bytes below without wrapping size_t.
    if (static_cast<uint64_t>(extent) > std::numeric_limits<size_t>::max() / 2 / size) {
        invalid("multi-array shape " + shapeText(shape_) + " is too large");
    }
    size_t bytes = static_cast<size_t>(extent) * size;
    // aligned_alloc takes a size that is a multiple of the alignment, so the size is rounded up.
    // Even an empty array gets 64 bytes, so data_ is non-null and isValid holds. A 3-element
    // Float16 array needs 6 bytes and gets 64.
    bytes = std::max<size_t>(storageAlignment, (bytes + storageAlignment - 1) / storageAlignment * storageAlignment);
    void* memory = std::aligned_alloc(storageAlignment, bytes);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    mapForWriting(memory, bytes);
    std::memset(memory, 0, bytes);
    // Freed with std::free, matching aligned_alloc, when the last handle sharing owner_ goes away.
    owner_ = std::shared_ptr<void>(memory, [](void* p) { std::free(p); });
    data_ = memory;
}

MultiArray MultiArray::wrap(void* data, std::vector<int64_t> shape, MultiArrayDataType dataType,
                            std::vector<int64_t> strides, Deallocator deallocator) {
    // Strides may be negative in a view (byteExtent allows for that), so here only their count is
    // checked.
    MultiArray array;
    array.shape_ = std::move(shape);
    array.strides_ = std::move(strides);
    array.dataType_ = dataType;
    array.count_ = checkedCount(array.shape_);
    if (array.strides_.size() != array.shape_.size()) {
        invalid("multi-array strides " + shapeText(array.strides_) + " do not match shape " +
                shapeText(array.shape_));
    }
    if (data == nullptr) {
        invalid("multi-array view needs a data pointer");
    }
    array.data_ = data;
    // Without a deallocator owner_ stays empty and the caller keeps the memory alive.
    if (deallocator) {
        array.owner_ = std::shared_ptr<void>(data, [deallocator = std::move(deallocator)](void* p) { deallocator(p); });
    }
    return array;
}

bool MultiArray::isDense() const {
    const std::vector<int64_t> dense = denseStrides(shape_);
    for (size_t i = 0; i < shape_.size(); ++i) {
        // A dimension of size 0 or 1 never steps along its stride, so any stride there still
        // counts as dense: shape [1,3] with strides [99,1] is dense.
        if (shape_[i] > 1 && strides_[i] != dense[i]) {
            return false;
        }
    }
    return true;
}

size_t MultiArray::byteExtent() const {
    if (count_ == 0) return 0;
    int64_t lowest = 0;
    int64_t highest = 0;
    for (size_t i = 0; i < shape_.size(); ++i) {
        // A negative reach widens the low end instead of the high end: shape [2,3] with strides
        // [-3,1] spans from -3 to +2, which is six elements.
        const int64_t reach = (shape_[i] - 1) * strides_[i];
        (reach < 0 ? lowest : highest) += reach;
    }
    return static_cast<size_t>(highest - lowest + 1) * elementSize(dataType_);
}

int64_t MultiArray::storageOffset(int64_t linearIndex) const {
    // An in-range index implies count_ > 0, so every dimension is positive and the modulo below
    // never divides by zero.
    if (linearIndex < 0 || linearIndex >= count_) {
        invalid("multi-array index " + std::to_string(linearIndex) + " is outside " + shapeText(shape_));
    }
    int64_t offset = 0;
    // Peels digits innermost first, as in a mixed-radix number. For shape [2,3], strides [4,1] and
    // index 4: 4%3=1 adds 1, then 1%2=1 adds 4, so the offset is 5.
    for (size_t i = shape_.size(); i-- > 0;) {
        offset += (linearIndex % shape_[i]) * strides_[i];
        linearIndex /= shape_[i];
    }
    return offset;
}

double MultiArray::value(std::span<const int64_t> index) const {
    return readElement(data_, dataType_, checkedOffset(shape_, strides_, index));
}

void MultiArray::setValue(std::span<const int64_t> index, double value) {
    writeElement(data_, dataType_, checkedOffset(shape_, strides_, index), value);
}

double MultiArray::operator[](int64_t linearIndex) const {
    return readElement(data_, dataType_, storageOffset(linearIndex));
}

void MultiArray::setValue(int64_t linearIndex, double value) {
    writeElement(data_, dataType_, storageOffset(linearIndex), value);
}

void MultiArray::copyFrom(const MultiArray& source) {
    if (source.shape_ != shape_) {
        invalid("cannot copy a multi-array of shape " + shapeText(source.shape_) + " into one of shape " +
                shapeText(shape_));
    }
    if (count_ == 0) {
        return;
    }
    // When both arrays have the same type and are both dense, each is one contiguous row-major
    // run, and one byte copy suffices. memmove allows the two arrays to share storage.
    if (source.dataType_ == dataType_ && isDense() && source.isDense()) {
        std::memmove(data_, source.data_, static_cast<size_t>(count_) * elementSize(dataType_));
        return;
    }
    // Walk both layouts with an odometer so strided copies cost no division per element.
    const size_t rank = shape_.size();
    std::vector<int64_t> index(rank, 0);
    int64_t sourceOffset = 0;
    int64_t destinationOffset = 0;
    for (int64_t n = 0; n < count_; ++n) {
        writeElement(data_, dataType_, destinationOffset, readElement(source.data_, source.dataType_, sourceOffset));
        // Bumps the innermost axis. When an axis wraps, both offsets move back by (shape-1)*stride
        // and the carry goes outward. For shape [2,3], [0,2] becomes [1,0].
        for (size_t axis = rank; axis-- > 0;) {
            if (++index[axis] < shape_[axis]) {
                sourceOffset += source.strides_[axis];
                destinationOffset += strides_[axis];
                break;
            }
            sourceOffset -= (shape_[axis] - 1) * source.strides_[axis];
            destinationOffset -= (shape_[axis] - 1) * strides_[axis];
            index[axis] = 0;
        }
    }
}

void MultiArray::fill(double value) {
    for (int64_t i = 0; i < count_; ++i) {
        writeElement(data_, dataType_, storageOffset(i), value);
    }
}

MultiArray MultiArray::clone() const {
    // The copy is always dense, so a strided source takes copyFrom's element-by-element path.
    MultiArray copy(shape_, dataType_);
    copy.copyFrom(*this);
    return copy;
}

}  // namespace sonalith::ml
