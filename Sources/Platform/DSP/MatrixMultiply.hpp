#pragma once

#include <span>

namespace sonalith::dsp {

// Row-major single-precision matrix products on OpenBLAS.

// c (m×n) = a (m×k) · bᵀ, with b stored row-major as n×k.
// Fills every element of `c`; the spans must hold m·k, n·k and m·n values.
void multiplyByTransposed(std::span<const float> a, std::span<const float> b, std::span<float> c,
                          int m, int n, int k);

// c (m×n) = a (m×k) · b (k×n), all row-major. Fills every element of `c`; the spans must hold
// m·k, k·n and m·n values.
void multiply(std::span<const float> a, std::span<const float> b, std::span<float> c, int m, int n, int k);

// A view of a row-major sub-matrix: `rowStride` values from one row's start to the next.
struct MatrixView {
    const float* data;
    int rowStride;
};
struct MutableMatrixView {
    float* data;
    int rowStride;
};

// c (m×n) = a (m×k) · bᵀ (b is n×k) on sub-matrices of larger arrays, so a product can skip
// columns known to be zero. Every element of the m×n block of `c` is written; the callers
// own the bounds (rowStride ≥ the row length, storage for every row).
void multiplyByTransposed(MatrixView a, MatrixView b, MutableMatrixView c, int m, int n, int k);

// Caps the threads the matrix library may use in this process (benchmarks measure one core).
void setMatrixThreadCount(int threads);

}  // namespace sonalith::dsp
