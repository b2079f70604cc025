/*
 * Computes single-precision row-major products c = alpha·op(a)·op(b) + beta·c and picks a route
 * for each call inside `gemm`. Empty outputs are left alone, and an empty inner dimension only
 * scales c. Tiny products, or sizes that do not fit cblas's int parameters, run through the triple
 * loop. A single output row or column goes to sgemv through `tryGemv`, and everything else goes to
 * sgemm. Each operand's `isTransposed` flag either changes how the loop indexes it or becomes the
 * matching CBLAS transpose flag.
 */
#include "Platform/ModelRuntime/MatrixKernels.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>

namespace sonalith::ml::kernels {

namespace {

// Below this many multiply-adds the call and packing overhead of OpenBLAS outweighs its speed.
constexpr int64_t minBlasMultiplyAdds = 4096;

// cblas takes every size and pitch as int, so any value above INT_MAX, for example a leading
// dimension of 3e9, sends the call to the triple loop instead.
bool fitsBlasInt(std::initializer_list<int64_t> values) {
    return std::all_of(values.begin(), values.end(), [](int64_t value) {
        return value <= std::numeric_limits<int>::max();
    });
}

// Touches only the first n floats of each row, so padding between n and ldc is kept. A zero beta
// fills the row rather than multiplying it, because 0 times a stale NaN would still be NaN.
void scaleRows(int64_t m, int64_t n, float beta, float* c, int64_t ldc) {
    for (int64_t i = 0; i < m; ++i) {
        float* row = c + i * ldc;
        if (beta == 0.0f) {
            std::fill(row, row + n, 0.0f);
        } else {
            for (int64_t j = 0; j < n; ++j) row[j] *= beta;
        }
    }
}

// A single-row or single-column product is a matrix-vector product; OpenBLAS 0.3.21 does not
// forward those from sgemm by itself, and sgemv is several times faster for them.
bool tryGemv(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
             float beta, float* c, int64_t ldc) {
    // When m and n are both 1, the m == 1 branch handles the call.
    if (m != 1 && n != 1) return false;
    // sgemv scales y by beta, so stale NaN in c would survive a zero beta.
    if (beta == 0.0f) scaleRows(m, n, 0.0f, c, ldc);
    if (m == 1) {
        // c[1 x n] = x · op(b): x is a's only row (stride 1) or only column (stride lda).
        const int incX = a.isTransposed ? static_cast<int>(a.leadingDim) : 1;
        // A transposed b is stored n x k, so NoTrans over its n rows yields the n outputs.
        // Otherwise it is stored k x n, and Trans reads down its columns.
        if (b.isTransposed) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(k), alpha,
                        b.data, static_cast<int>(b.leadingDim), a.data, incX, beta, c, 1);
        } else {
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(k), static_cast<int>(n), alpha,
                        b.data, static_cast<int>(b.leadingDim), a.data, incX, beta, c, 1);
        }
        return true;
    }
    if (n == 1) {
        // The column of op(b) is a stored column (stride leadingDim), or a stored row (stride 1)
        // when b is transposed. The result is a column of c, so it is written ldc apart.
        const int incY = b.isTransposed ? 1 : static_cast<int>(b.leadingDim);
        if (a.isTransposed) {
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(k), static_cast<int>(m), alpha,
                        a.data, static_cast<int>(a.leadingDim), b.data, incY, beta, c,
                        static_cast<int>(ldc));
        } else {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(m), static_cast<int>(k), alpha,
                        a.data, static_cast<int>(a.leadingDim), b.data, incY, beta, c,
                        static_cast<int>(ldc));
        }
    }
    return true;
}

}  // namespace

void gemmReference(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
                   float beta, float* c, int64_t ldc) {
    for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int64_t p = 0; p < k; ++p) {
                // op(a)[i][p] is a[p][i] in storage when a is transposed, and op(b)[p][j] is
                // b[j][p] likewise.
                const float left = a.isTransposed ? a.data[p * a.leadingDim + i] : a.data[i * a.leadingDim + p];
                const float right = b.isTransposed ? b.data[j * b.leadingDim + p] : b.data[p * b.leadingDim + j];
                sum += left * right;
            }
            float& out = c[i * ldc + j];
            // A zero beta ignores the old value, so NaN already in c never leaks into the result,
            // which matches the BLAS paths.
            out = alpha * sum + (beta == 0.0f ? 0.0f : beta * out);
        }
    }
}

void gemm(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
          float beta, float* c, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    // With no terms the product is zero, so c becomes beta·c and alpha plays no part.
    if (k <= 0) {
        scaleRows(m, n, beta, c, ldc);
        return;
    }
    // For example, 16·16·16 = 4096 is not tiny, while 16·16·15 = 3840 stays in the reference loop.
    const bool isTiny = m * n * k < minBlasMultiplyAdds;
    if (isTiny || !fitsBlasInt({m, n, k, a.leadingDim, b.leadingDim, ldc})) {
        gemmReference(m, n, k, alpha, a, b, beta, c, ldc);
        return;
    }
    if (tryGemv(m, n, k, alpha, a, b, beta, c, ldc)) return;
    cblas_sgemm(CblasRowMajor, a.isTransposed ? CblasTrans : CblasNoTrans,
                b.isTransposed ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), alpha, a.data, static_cast<int>(a.leadingDim), b.data,
                static_cast<int>(b.leadingDim), beta, c, static_cast<int>(ldc));
}

}  // namespace sonalith::ml::kernels
