/*
 * Builds typed model-runtime arrays from plain spans, re-lays existing arrays into fresh
 * contiguous ones of a chosen element type, and reads arrays back as floats. Every builder first
 * checks that the product of the shape equals the number of values. The re-laying path then picks
 * the fastest copy its source allows. It falls back to per-element reads when the source is
 * strided or when no bulk converter exists for the type pair.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace sonalith::KokoroAneArrays {

// Declared ahead so that the helpers in the anonymous namespace can call it before its definition
// at the end of the file.
bool isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);

namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// Returns the product of the dimensions. An empty shape gives 1 and any zero dimension gives 0;
// for example, {1, 3, 4} gives 12.
int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t dimension : shape) count *= dimension;
    return count;
}

void requireCount(const std::vector<int64_t>& shape, int64_t count) {
    if (elementCount(shape) != count) {
        throw std::invalid_argument("array of " + std::to_string(elementCount(shape)) + " elements cannot hold " +
                                    std::to_string(count) + " values");
    }
}

bool isContiguousArray(const MultiArray& array) { return isContiguous(array.shape(), array.strides()); }

MultiArray relaid(const std::vector<int64_t>& shape, const MultiArray& source, MultiArrayDataType type) {
    requireCount(shape, source.count());
    MultiArray target(shape, type);
    const auto count = static_cast<size_t>(source.count());
    // An empty source needs no copy, so its data pointers are never touched.
    if (count == 0) return target;
    // source[i] reads in logical order, so a strided source is walked element by element through
    // float. A raw byte copy would follow its memory order instead.
    if (!isContiguousArray(source)) {
        for (int64_t i = 0; i < source.count(); ++i) target.setValue(i, static_cast<float>(source[i]));
    } else if (source.dataType() == type) {
        std::memcpy(target.dataPointer(), source.dataPointer(), count * ml::elementSize(type));
    } else if (source.dataType() == MultiArrayDataType::Float16 && type == MultiArrayDataType::Float32) {
        ml::float16ToFloat(source.data<uint16_t>(), target.data<float>(), count);
    } else if (source.dataType() == MultiArrayDataType::Float32 && type == MultiArrayDataType::Float16) {
        ml::floatToFloat16(source.data<float>(), target.data<uint16_t>(), count);
    } else {
        // Any remaining type pair, such as an Int32 source, is copied element by element through
        // float.
        for (int64_t i = 0; i < source.count(); ++i) target.setValue(i, static_cast<float>(source[i]));
    }
    return target;
}

}  // namespace

MultiArray int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values) {
    requireCount(shape, static_cast<int64_t>(values.size()));
    MultiArray array(shape, MultiArrayDataType::Int32);
    // The byte copy is skipped for an empty span, whose data pointer may be null.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size_bytes());
    return array;
}

MultiArray float16Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    requireCount(shape, static_cast<int64_t>(values.size()));
    MultiArray array(shape, MultiArrayDataType::Float16);
    ml::floatToFloat16(values.data(), array.data<uint16_t>(), values.size());
    return array;
}

MultiArray float32Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    requireCount(shape, static_cast<int64_t>(values.size()));
    MultiArray array(shape, MultiArrayDataType::Float32);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size_bytes());
    return array;
}

MultiArray float16Array(const std::vector<int64_t>& shape, const MultiArray& source) {
    return relaid(shape, source, MultiArrayDataType::Float16);
}

MultiArray float32Array(const std::vector<int64_t>& shape, const MultiArray& source) {
    return relaid(shape, source, MultiArrayDataType::Float32);
}

std::vector<float> readFloats(const MultiArray& array) { return floatValues(array); }

// Walks from the last dimension inward and expects each stride to equal the product of the sizes
// after it. For example, shape {2, 1, 3} with strides {3, 99, 1}: 1 matches 1, the size-1
// dimension is skipped, then 3 matches 3, so the result is true.
bool isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    if (shape.size() != strides.size()) return false;
    int64_t expected = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        if (shape[i] == 0 || shape[i] == 1) continue;
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

}  // namespace sonalith::KokoroAneArrays
