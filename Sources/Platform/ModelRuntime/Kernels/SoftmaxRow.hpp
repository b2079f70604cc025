#pragma once

#include <cstdint>

// The softmax of one contiguous row, shared by `softmax` and attention. Private to the kernel
// library.
namespace sonalith::ml::kernels {

// exp(x - max) / sum over the row, in place. A row that is all -inf comes out NaN, as the
// reference computes it; a NaN anywhere makes the row NaN.
void softmaxInPlace(float* values, int64_t count);

// values[i] = e^(values[i] - shift) for shift >= every value; returns their sum. Within 2 ulp
// of std::exp; results below 1.2e-38 (e^-87.3) are 0.
float shiftedExpInPlace(float* values, int64_t count, float shift);

}  // namespace sonalith::ml::kernels
