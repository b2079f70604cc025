#pragma once

#include "Platform/ModelRuntime/Kernels/VectorMath.hpp"

#include <cstdint>

// Matrix-vector products on one thread: the steps of a decoder (one token at a time through an
// LSTM and a joint network) are made of them. The matrix may be kept as stored fp16, read in
// place and widened in registers, so a step reads half the bytes of an fp32 copy and no widened
// copy of the weight is ever made. `gemv` (MatrixKernels) splits large products into blocks of
// outputs across the intra-op pool. Private to the kernel library.
namespace sonalith::ml::kernels {

// A row-major matrix, `rows` x `cols` as stored with `leadingDim` elements between row starts,
// times a vector of `rows` (transposed) or `cols` elements, `vectorStride` apart.
struct MatrixVector {
    const float* matrix = nullptr;    // fp32 elements, unless
    const uint16_t* half = nullptr;   // stored fp16 elements are given instead
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t leadingDim = 0;
    bool isTransposed = false;        // out = Mᵀ v, one output per column, instead of M v
    const float* vector = nullptr;
    int64_t vectorStride = 1;

    int64_t outputs() const { return isTransposed ? cols : rows; }
};

// Outputs [from, to) of out = alpha * op(M) v + beta * out, each `outStride` apart. With beta ==
// 0 the old outputs (even NaN) do not matter. Sums accumulate in fp32; the paths differ from the
// plain loop (and one another) only in the order of the additions. `path` chooses the
// instruction set (sse2 runs the plain loop); a path the processor lacks runs the plain loop.
void matrixVectorBlock(const MatrixVector& product, int64_t from, int64_t to, float alpha, float beta, float* out,
                       int64_t outStride, VectorPath path = bestVectorPath());

// The plain loop the paths are checked against: every output in order, fp16 elements widened.
void matrixVectorReference(const MatrixVector& product, float alpha, float beta, float* out, int64_t outStride);

}  // namespace sonalith::ml::kernels
