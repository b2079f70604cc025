#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith {

// Sets every element of a Float32 array to `value` in single precision, or of an Int32 array to
// `value` truncated to a 32-bit integer; arrays of other element types are left unchanged.
// Padded layouts are walked through their strides.
void reset(ml::MultiArray& array, double value);

// Touches the first and the last element so their pages are resident before a model reads them.
// Does nothing for an empty array.
void prefetchToNeuralEngine(const ml::MultiArray& array);

// The number of elements of `shape` (1 for no dimensions), or -1 when a dimension is negative
// or the product does not fit 64 bits.
int64_t elementCount(const std::vector<int64_t>& shape);

// A new dense array of `shape` holding `values` in order. The count must be the shape's
// (callers check it with `elementCount` and report a mismatch their own way).
ml::MultiArray denseArray(std::span<const float> values, const std::vector<int64_t>& shape);
ml::MultiArray denseArray(std::span<const int32_t> values, const std::vector<int64_t>& shape);

// Every element in row-major order as Float32: Float16 widened, Double narrowed, Int32
// converted. Dense arrays are read as one block; padded layouts through their strides.
std::vector<float> floatValues(const ml::MultiArray& array);

}  // namespace sonalith
