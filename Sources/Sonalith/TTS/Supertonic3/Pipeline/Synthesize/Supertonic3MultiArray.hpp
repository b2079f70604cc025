#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <vector>

// Conversions between flat number lists and model arrays for the Supertonic-3 stages. Values
// are copied in and out as one contiguous block.
namespace sonalith::Supertonic3MultiArray {

// A new dense array of `shape` holding `values` in order. Throws
// Supertonic3Error::invalidTensorShape (stage "makeFloat32" / "makeInt32", expected
// "<n> (shape [..])", got the value count) when the count is not the shape's product.
ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape);
ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);

// Every element in row-major order as Float32 (Float16 widened, Double narrowed, Int32
// converted), honouring the array's strides.
std::vector<float> extractFloats(const ml::MultiArray& array);

}  // namespace sonalith::Supertonic3MultiArray
