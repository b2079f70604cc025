#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <vector>

namespace sonalith {

// Sets every element of a Float32 array to `value` in single precision, or of an Int32 array to
// `value` truncated to a 32-bit integer; arrays of other element types are left unchanged.
// Padded layouts are walked through their strides.
void reset(ml::MultiArray& array, double value);

// Touches the first and the last element so their pages are resident before a model reads them.
// Does nothing for an empty array.
void prefetchToNeuralEngine(const ml::MultiArray& array);

// Every element in row-major order as Float32: Float16 widened, Double narrowed, Int32
// converted. Dense arrays are read as one block; padded layouts through their strides.
std::vector<float> floatValues(const ml::MultiArray& array);

}  // namespace sonalith
