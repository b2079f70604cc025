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

// A new dense array of `shape` holding the first values of `values` in order; elements past
// the values are zero.
ml::MultiArray denseArray(std::span<const float> values, const std::vector<int64_t>& shape);
ml::MultiArray denseArray(std::span<const int32_t> values, const std::vector<int64_t>& shape);

// `denseArray` for exactly as many values as the shape holds. Otherwise throws what
// `countMismatch(shapeCount)` returns, so each caller keeps its own error and message.
template <typename T, typename CountMismatch>
ml::MultiArray exactDenseArray(std::span<const T> values, const std::vector<int64_t>& shape,
                               CountMismatch&& countMismatch) {
    const int64_t shapeCount = elementCount(shape);
    if (shapeCount != static_cast<int64_t>(values.size())) throw countMismatch(shapeCount);
    return denseArray(values, shape);
}

// Every element in row-major order as Float32: Float16 widened, Double narrowed, Int32
// converted. Dense arrays are read as one block; padded layouts through their strides.
std::vector<float> floatValues(const ml::MultiArray& array);
// The same for the first `count` elements; `count` is at most the array's element count.
std::vector<float> floatValues(const ml::MultiArray& array, size_t count);

// The element at storage offset `offset` (inside the storage) as Float32, converted as
// `floatValues` does.
float elementAt(const ml::MultiArray& array, int64_t offset);

// `count` elements of `source` into `out` as Float32, converted as `floatValues` does: the first
// at storage offset `start`, each next `stride` elements further on. The caller keeps every
// offset inside the storage.
void copyStridedValues(const ml::MultiArray& source, int64_t start, int64_t stride, int64_t count, float* out);

// Frame `t` of a rank-3 array [1, channels, frames] (an encoder output): the elements (0, i, t)
// for i below `width`, in order, into `out`, read through the strides. Throws ml::ModelError when
// the frame or the width lies outside the shape.
void copyFrame(const ml::MultiArray& source, int64_t t, int64_t width, float* out);

// Frame `t` of a rank-3 array [1, channels, frames] as a new dense Float32 array
// [1, channels, 1], the shape of the decoders' step inputs. Throws as `copyFrame` does, and
// ml::ModelError for an array of another rank.
ml::MultiArray frameStep(const ml::MultiArray& source, int64_t t);

}  // namespace sonalith
