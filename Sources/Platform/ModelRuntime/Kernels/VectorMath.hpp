#pragma once

#include <cstdint>
#include <vector>

// Row loops of the exponential family (softmax's exponential, sigmoid, silu) with a plain loop
// and wider paths. Every wide path computes each lane with the same operations in the same order,
// so they agree bit for bit with one another; they stay within 2 ulp of std::exp (4 ulp for
// sigmoid and silu). Private to the kernel library.
namespace sonalith::ml::kernels {

enum class VectorPath { plain, sse2, avx2, avx512 };

// The widest path this processor runs, read once.
VectorPath bestVectorPath();
// Every path this processor runs, plain first: the tests check each against the plain loop.
std::vector<VectorPath> availableVectorPaths();
const char* vectorPathName(VectorPath path);

// values[i] = e^(values[i] - shift) for shift >= every value; returns their sum. Results below
// 1.2e-38 (e^-87.3) are 0 on the wide paths; -inf gives 0 and NaN stays NaN.
float shiftedExpInPlace(float* values, int64_t count, float shift, VectorPath path = bestVectorPath());

// The plain sigmoid every path is checked against.
float sigmoidOf(float v);

// out[i] = 1 / (1 + e^-x[i]), written as e / (1 + e) with e = e^x below zero so that nothing
// overflows. `out` may be `in`.
void sigmoidRow(const float* in, float* out, int64_t count, VectorPath path = bestVectorPath());
// out[i] = x[i] * sigmoid(x[i]) in one pass. `out` may be `in`.
void siluRow(const float* in, float* out, int64_t count, VectorPath path = bestVectorPath());

}  // namespace sonalith::ml::kernels
