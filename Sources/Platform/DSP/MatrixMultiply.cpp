/*
 * Single-precision products over cblas_sgemm. The span functions check sizes with 64-bit products
 * and then either handle empty shapes or call BLAS with beta 0. The span form of
 * multiplyByTransposed wraps its spans as dense views with row strides k, k and n and goes through
 * the view form. The view form checks that each stride covers its row. setMatrixThreadCount sets
 * the OpenBLAS thread count for the whole process.
 */
#include "Platform/DSP/MatrixMultiply.hpp"

#include <cblas.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sonalith::dsp {

namespace {

void requireSize(std::span<const float> values, long long expected, const char* what) {
    // Any negative count, from a negative dimension, is rejected as well.
    if (expected < 0 || static_cast<long long>(values.size()) < expected) {
        throw std::invalid_argument(std::string("matrix product: ") + what + " holds too few values");
    }
}

}  // namespace

void multiplyByTransposed(std::span<const float> a, std::span<const float> b, std::span<float> c,
                          int m, int n, int k) {
    requireSize(a, static_cast<long long>(m) * k, "left operand");
    requireSize(b, static_cast<long long>(n) * k, "right operand");
    requireSize(c, static_cast<long long>(m) * n, "result");
    // Dense storage: each row stride equals its row length.
    multiplyByTransposed(MatrixView{a.data(), k}, MatrixView{b.data(), k}, MutableMatrixView{c.data(), n}, m, n, k);
}

void multiply(std::span<const float> a, std::span<const float> b, std::span<float> c, int m, int n, int k) {
    requireSize(a, static_cast<long long>(m) * k, "left operand");
    requireSize(b, static_cast<long long>(k) * n, "right operand");
    requireSize(c, static_cast<long long>(m) * n, "result");
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        std::fill_n(c.begin(), static_cast<long long>(m) * n, 0.0F);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0F, a.data(), k, b.data(), n, 0.0F, c.data(), n);
}

void multiplyByTransposed(MatrixView a, MatrixView b, MutableMatrixView c, int m, int n, int k) {
    if (m <= 0 || n <= 0) {
        return;
    }
    // With k zero each element is an empty sum. Only the m×n block is zeroed, row by row with c's
    // stride, so values past n in each row stay.
    if (k <= 0) {
        for (int row = 0; row < m; ++row) {
            for (int column = 0; column < n; ++column) {
                c.data[static_cast<long long>(row) * c.rowStride + column] = 0.0F;
            }
        }
        return;
    }
    // This check comes after the empty cases, so an empty product returns whatever its strides
    // are.
    if (a.rowStride < k || b.rowStride < k || c.rowStride < n) {
        throw std::invalid_argument("matrix product: a row stride is shorter than its row");
    }
    // CblasTrans on b reads its stored n×k rows as the columns of bᵀ.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0F, a.data, a.rowStride, b.data, b.rowStride, 0.0F,
                c.data, c.rowStride);
}

void setMatrixThreadCount(int threads) {
    // A count below 1 is raised to 1.
    openblas_set_num_threads(threads < 1 ? 1 : threads);
}

}  // namespace sonalith::dsp
