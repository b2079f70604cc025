#pragma once

#include <cstdint>

// The softmax of one contiguous row, shared by `softmax` and attention. Private to the kernel
// library.
namespace sonalith::ml::kernels {

// exp(x - max) / sum over the row, in place. A row that is all -inf comes out NaN, as the
// reference computes it; a NaN anywhere makes the row NaN.
void softmaxInPlace(float* values, int64_t count);

}  // namespace sonalith::ml::kernels
