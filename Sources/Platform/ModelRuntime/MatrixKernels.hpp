#pragma once

#include <cstdint>

// Single-precision matrix products shared by the heavier op families (matmul, linear, einsum,
// conv, recurrent layers, attention). Private to the kernel library.
namespace sonalith::ml::kernels {

// One row-major operand of a product: `rows` x `cols` as stored, with `leadingDim` floats
// between row starts. `isTransposed` means the product uses its transpose.
struct MatrixOperand {
    const float* data = nullptr;
    int64_t leadingDim = 0;
    bool isTransposed = false;
};

// c[m x n] = alpha * op(a)[m x k] * op(b)[k x n] + beta * c, all row-major; `ldc` is the row
// pitch of c. With beta == 0, c is overwritten and its old contents (even NaN) do not matter.
// Large products go to OpenBLAS, tiny ones to `gemmReference`; both agree to float rounding.
void gemm(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
          float beta, float* c, int64_t ldc);

// The plain triple loop `gemm` is checked against (accumulates in fp32, k innermost).
void gemmReference(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
                   float beta, float* c, int64_t ldc);

}  // namespace sonalith::ml::kernels
