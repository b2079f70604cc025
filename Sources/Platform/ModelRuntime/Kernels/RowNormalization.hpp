#pragma once

#include <cstdint>

// Layer normalisation of contiguous rows, shared by layer_norm and instance_norm. Private to the
// kernel library.
namespace sonalith::ml::kernels {

// (x - mean) / sqrt(var + epsilon) per row, then times gamma[i] plus beta[i] (either may be
// null). Population variance over two passes, with the mean and variance summed in double.
struct RowScaling {
    float epsilon = 0.0f;
    const float* gamma = nullptr;
    const float* beta = nullptr;
};

// One value at a time: the reference the fast loop is tested against.
void normalizeRowsPlain(const float* x, int64_t rows, int64_t width, const RowScaling& scaling, float* out);

// The same with the sums spread over many lanes and the processor's widest vectors; each value
// differs from the plain loop's by at most the rounding of a differently ordered double sum.
void normalizeRowsFast(const float* x, int64_t rows, int64_t width, const RowScaling& scaling, float* out);

}  // namespace sonalith::ml::kernels
