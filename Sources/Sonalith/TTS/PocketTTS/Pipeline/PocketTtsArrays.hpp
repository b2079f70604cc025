#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonalith::PocketTtsArrays {

// The arrays that move in and out of the Pocket TTS models. Model outputs may be Float16 or
// Float32 and carry any strides: every reader here goes by the array's element type and
// strides, never by a guess at its storage.

// A dense Float32 array of `shape` holding the first values of `values` (the rest zero).
ml::MultiArray float32Array(const std::vector<int64_t>& shape, std::span<const float> values);

// The block of one conditioning-prefill call: [1, 256, 1024] Float32 holding tokens
// [firstToken, firstToken + tokens) of the token-major list (1024 values each), zeros after.
ml::MultiArray conditioningBlock(std::span<const float> flat, int64_t firstToken, int64_t tokens);

// The first `count` elements in logical (row-major) order as Float32; throws
// std::out_of_range when the array holds fewer.
std::vector<float> readFloats(const ml::MultiArray& array, size_t count);

// Element 0 as a float; throws std::out_of_range for an empty array.
float firstValue(const ml::MultiArray& array);

}  // namespace sonalith::PocketTtsArrays
