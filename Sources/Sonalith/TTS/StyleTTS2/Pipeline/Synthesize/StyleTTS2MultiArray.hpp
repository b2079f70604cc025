#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <vector>

// Moves Float32 and Int32 values into and out of StyleTTS2's model arrays, as one block.
namespace sonalith::StyleTTS2MultiArray {

// A dense array of `shape` holding `values` (an empty shape takes exactly one value). A count
// that does not fit the shape fails with StyleTTS2Error::invalidTensorShape (stage "makeFloat32"
// or "makeInt32").
ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape);
ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);

// Every element in row-major order as Float32, honouring strides and element type.
std::vector<float> extractFloats(const ml::MultiArray& array);

std::vector<int64_t> shape(const ml::MultiArray& array);

}  // namespace sonalith::StyleTTS2MultiArray
