#include "Platform/DSP/MatrixMultiply.hpp"

#include <cblas.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sonalith::dsp {

namespace {

void requireSize(std::span<const float> values, long long expected, const char* what) {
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
    if (m == 0 || n == 0) {
        return;
    }
    if (k == 0) {
        std::fill_n(c.begin(), static_cast<size_t>(m) * static_cast<size_t>(n), 0.0F);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0F, a.data(), k, b.data(), k, 0.0F,
                c.data(), n);
}

void multiplyMatrixVector(std::span<const float> a, std::span<const float> x, std::span<float> y,
                          int m, int k) {
    requireSize(a, static_cast<long long>(m) * k, "matrix");
    requireSize(x, k, "vector");
    requireSize(y, m, "result");
    if (m == 0) {
        return;
    }
    if (k == 0) {
        std::fill_n(y.begin(), m, 0.0F);
        return;
    }
    cblas_sgemv(CblasRowMajor, CblasNoTrans, m, k, 1.0F, a.data(), k, x.data(), 1, 0.0F, y.data(), 1);
}

void setMatrixThreadCount(int threads) {
    openblas_set_num_threads(threads < 1 ? 1 : threads);
}

}  // namespace sonalith::dsp
