/*
 * Helpers for model arrays: filling them, touching them, sizing shapes, building dense arrays from
 * spans, and reading values of any of the four element types as float. Reads through raw storage
 * assume either a dense layout or explicit strides. The frame helpers treat a rank-3 array as
 * frames along its last dimension: they make checked reads of a frame's first and last element
 * before an unchecked strided copy.
 */
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace sonalith {

void reset(ml::MultiArray& array, double value) {
    // Float16 and Double arrays are left unchanged.
    switch (array.dataType()) {
    case ml::MultiArrayDataType::Float32:
        // Rounding through float first makes the filled value one that a Float32 element can hold
        // exactly.
        array.fill(static_cast<double>(static_cast<float>(value)));
        return;
    case ml::MultiArrayDataType::Int32:
        // Truncated towards zero like an integer reading of the number, saturating at the range ends.
        array.fill(std::isnan(value) ? 0.0 : std::trunc(std::clamp(value, -2147483648.0, 2147483647.0)));
        return;
    default:
        return;
    }
}

void prefetchToNeuralEngine(const ml::MultiArray& array) {
    if (!array.isValid() || array.count() < 1) {
        return;
    }
    // The volatile stores make the compiler keep both element reads; the values themselves are
    // unused.
    volatile double first = array[0];
    volatile double last = array[array.count() - 1];
    (void)first;
    (void)last;
}

int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t dim : shape) {
        // A negative dimension or a product past INT64_MAX gives -1; an empty shape gives 1 and
        // any zero dimension gives 0. For example, {2,3,4} gives 24.
        if (dim < 0 || (dim > 0 && count > INT64_MAX / dim)) return -1;
        count *= dim;
    }
    return count;
}

namespace {

template <typename T>
ml::MultiArray copiedInto(std::span<const T> values, const std::vector<int64_t>& shape, ml::MultiArrayDataType type) {
    ml::MultiArray array(shape, type);
    // Copies as many values as fit, as raw bytes, so sizeof(T) must match the element type's size.
    // Extra values are dropped, and elements past the end of the span are not written.
    const size_t count = std::min(values.size(), static_cast<size_t>(array.count()));
    if (count > 0) std::memcpy(array.dataPointer(), values.data(), count * sizeof(T));
    return array;
}

}  // namespace

ml::MultiArray denseArray(std::span<const float> values, const std::vector<int64_t>& shape) {
    return copiedInto(values, shape, ml::MultiArrayDataType::Float32);
}

ml::MultiArray denseArray(std::span<const int32_t> values, const std::vector<int64_t>& shape) {
    return copiedInto(values, shape, ml::MultiArrayDataType::Int32);
}

std::vector<float> floatValues(const ml::MultiArray& array) {
    return floatValues(array, static_cast<size_t>(array.isValid() ? array.count() : 0));
}

std::vector<float> floatValues(const ml::MultiArray& array, size_t count) {
    std::vector<float> values(count);
    if (count == 0) return values;
    // A non-dense array is read element by element through its indexed accessor; a dense one is
    // read from storage according to its type. count must not exceed the array's element count.
    if (!array.isDense()) {
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array[static_cast<int64_t>(i)]);
        return values;
    }
    switch (array.dataType()) {
    case ml::MultiArrayDataType::Float32:
        std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
        break;
    case ml::MultiArrayDataType::Float16:
        ml::float16ToFloat(array.data<uint16_t>(), values.data(), count);
        break;
    case ml::MultiArrayDataType::Double:
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.data<double>()[i]);
        break;
    case ml::MultiArrayDataType::Int32:
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.data<int32_t>()[i]);
        break;
    }
    return values;
}

// offset is a storage offset, not a logical index, and it is not bounds-checked.
float elementAt(const ml::MultiArray& array, int64_t offset) {
    switch (array.dataType()) {
    case ml::MultiArrayDataType::Float32: return array.data<float>()[offset];
    case ml::MultiArrayDataType::Float16: return ml::float16ToFloat(array.data<uint16_t>()[offset]);
    case ml::MultiArrayDataType::Double: return static_cast<float>(array.data<double>()[offset]);
    case ml::MultiArrayDataType::Int32: return static_cast<float>(array.data<int32_t>()[offset]);
    }
    return 0.0f;
}

void copyStridedValues(const ml::MultiArray& source, int64_t start, int64_t stride, int64_t count, float* out) {
    // Float32 takes a direct pointer walk; the other types convert each element through elementAt.
    if (source.dataType() == ml::MultiArrayDataType::Float32) {
        const float* in = source.data<float>() + start;
        for (int64_t i = 0; i < count; ++i) out[i] = in[i * stride];
        return;
    }
    for (int64_t i = 0; i < count; ++i) out[i] = elementAt(source, start + i * stride);
}

void copyFrame(const ml::MultiArray& source, int64_t t, int64_t width, float* out) {
    if (width <= 0) return;
    // Checked reads of the frame's first and last element: every element between lies inside too.
    const std::array<int64_t, 3> first{0, 0, t};
    const std::array<int64_t, 3> last{0, width - 1, t};
    (void)source.value(first);
    (void)source.value(last);
    // For shape {1,4,10} with strides {40,10,1} and t of 2, the copy starts at offset 2 and reads
    // offsets 2, 12, 22 and 32.
    const auto& strides = source.strides();
    copyStridedValues(source, t * strides[2], strides[1], width, out);
}

ml::MultiArray frameStep(const ml::MultiArray& source, int64_t t) {
    // A width of one for another rank lets copyFrame's checked read refuse the array.
    const int64_t width = source.shape().size() == 3 ? source.shape()[1] : 1;
    // The step is Float32 with shape {1, width, 1}, whatever the source's element type.
    ml::MultiArray step({1, width, 1}, ml::MultiArrayDataType::Float32);
    copyFrame(source, t, width, step.data<float>());
    return step;
}

}  // namespace sonalith
