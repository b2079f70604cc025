#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith::KokoroAneArrays {

// Building and reading the arrays that move between the Kokoro stages. Contiguous arrays are
// copied with one byte copy or converted between half and single precision in one pass; only
// strided or unusual arrays are walked element by element.
//
// The builders throw std::invalid_argument when the shape's element count (1 for an empty
// shape) differs from the number of values.

ml::MultiArray int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values);
ml::MultiArray float16Array(const std::vector<int64_t>& shape, std::span<const float> values);
ml::MultiArray float32Array(const std::vector<int64_t>& shape, std::span<const float> values);

// A new contiguous array of that element type and shape holding `source`'s elements in
// logical order (re-laying).
ml::MultiArray float16Array(const std::vector<int64_t>& shape, const ml::MultiArray& source);
ml::MultiArray float32Array(const std::vector<int64_t>& shape, const ml::MultiArray& source);

// Every element in logical (row-major) order; empty for an empty array.
std::vector<float> readFloats(const ml::MultiArray& array);

// True when the strides describe a dense row-major layout; dimensions of size 0 or 1 are
// skipped whatever their stride. False when the lists differ in length.
bool isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);

}  // namespace sonalith::KokoroAneArrays
