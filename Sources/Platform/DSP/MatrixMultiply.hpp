#pragma once

#include <span>

namespace sonalith::dsp {

// Row-major single-precision matrix products on OpenBLAS.

// c (m×n) = a (m×k) · bᵀ, with b stored row-major as n×k.
// Fills every element of `c`; the spans must hold m·k, n·k and m·n values.
void multiplyByTransposed(std::span<const float> a, std::span<const float> b, std::span<float> c,
                          int m, int n, int k);

// y (m) = a (m×k) · x (k).
void multiplyMatrixVector(std::span<const float> a, std::span<const float> x, std::span<float> y,
                          int m, int k);

// Caps the threads the matrix library may use in this process (benchmarks measure one core).
void setMatrixThreadCount(int threads);

}  // namespace sonalith::dsp
