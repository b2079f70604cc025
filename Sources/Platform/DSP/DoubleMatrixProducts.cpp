/*
 * Double-precision products over CBLAS. Each function first checks span sizes, with the shape
 * products widened to long long so that, for example, m·k does not overflow int. It then handles
 * empty shapes itself and hands the rest to cblas_dgemm or cblas_dgemv in row-major order. Alpha
 * is 1 and beta is 0, so the result is overwritten, not accumulated.
 */
#include "Platform/DSP/DoubleMatrixProducts.hpp"

#include <cblas.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sonalith::dsp {
namespace {

void requireSize(std::span<const double> values, long long expected, const char* what) {
    // A negative expected count comes from a negative dimension and is rejected too: m = -1 with k
    // = 3 gives -3.
    if (expected < 0 || static_cast<long long>(values.size()) < expected) {
        throw std::invalid_argument(std::string("double matrix product: ") + what + " holds too few values");
    }
}

}  // namespace

void multiplyDouble(std::span<const double> a, bool transposeA, std::span<const double> b, bool transposeB,
                    std::span<double> c, int m, int n, int k) {
    requireSize(a, static_cast<long long>(m) * k, "left operand");
    requireSize(b, static_cast<long long>(k) * n, "right operand");
    requireSize(c, static_cast<long long>(m) * n, "result");
    // An empty result needs no writing. With k zero, each element is a sum over nothing, so c is
    // zeroed here instead of going to BLAS.
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        std::fill_n(c.begin(), static_cast<long long>(m) * n, 0.0);
        return;
    }
    cblas_dgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans, m, n, k,
                1.0, a.data(), transposeA ? m : k, b.data(), transposeB ? k : n, 0.0, c.data(), n);
}

void multiplyVectorDouble(std::span<const double> a, bool transposeA, std::span<const double> x, std::span<double> y,
                          int rows, int columns) {
    requireSize(a, static_cast<long long>(rows) * columns, "matrix");
    requireSize(x, transposeA ? rows : columns, "vector");
    requireSize(y, transposeA ? columns : rows, "result");
    const int outputs = transposeA ? columns : rows;
    // With no outputs there is nothing to write. With an empty matrix but some outputs, each
    // output is an empty sum and is set to 0.
    if (outputs <= 0) return;
    if (rows <= 0 || columns <= 0) {
        std::fill_n(y.begin(), outputs, 0.0);
        return;
    }
    cblas_dgemv(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, rows, columns, 1.0, a.data(), columns, x.data(), 1,
                0.0, y.data(), 1);
}

}  // namespace sonalith::dsp
