#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

#include <cblas.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace sonalith::ml::kernels {

namespace {

// Below this many multiply-adds the call and packing overhead of OpenBLAS outweighs its speed.
constexpr int64_t minBlasMultiplyAdds = 4096;

constexpr int maxBlasThreads = 256;

// Applies the threading policy once per process; every path into a threaded OpenBLAS routine
// passes here first. A bad setting fails each product until it is mended.
void applyBlasThreadPolicy() {
    static const int threads = [] {
        const char* value = std::getenv(blasThreadsVariable);
        const std::optional<int> count = blasThreadsFromSetting(value);
        if (!count) {
            throw ModelError(ModelError::Kind::executionFailed,
                             std::string(blasThreadsVariable) + " must be a whole number from 1 to " +
                                 std::to_string(maxBlasThreads) + " (got \"" + value + "\")");
        }
        openblas_set_num_threads(*count);
        return *count;
    }();
    (void)threads;
}

bool fitsBlasInt(std::initializer_list<int64_t> values) {
    return std::all_of(values.begin(), values.end(), [](int64_t value) {
        return value <= std::numeric_limits<int>::max();
    });
}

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

// A row-major matrix times a strided vector: out = alpha * M v + beta * out, or with
// `isTransposed` out = alpha * Mᵀ v + beta * out.
struct MatrixVector {
    const float* matrix = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t leadingDim = 0;
    bool isTransposed = false;
    const float* vector = nullptr;
    int64_t vectorStride = 1;
};

// OpenBLAS starts its threads for any sgemv past 9216 matrix elements, and waking them costs
// more than a small product; under load it costs milliseconds. Products below this size run on
// the calling thread through sdot / saxpy, which OpenBLAS never threads at these lengths.
constexpr int64_t maxSingleThreadGemv = int64_t{1} << 18;

void gemvOnCallingThread(const MatrixVector& p, float alpha, float beta, float* out, int64_t outStride) {
    const int cols = static_cast<int>(p.cols);
    const int vectorStride = static_cast<int>(p.vectorStride);
    if (!p.isTransposed) {
        for (int64_t i = 0; i < p.rows; ++i) {
            const float dot = cblas_sdot(cols, p.matrix + i * p.leadingDim, 1, p.vector, vectorStride);
            float& target = out[i * outStride];
            target = alpha * dot + (beta == 0.0f ? 0.0f : beta * target);
        }
        return;
    }
    for (int64_t j = 0; j < p.cols; ++j) {
        out[j * outStride] = beta == 0.0f ? 0.0f : beta * out[j * outStride];
    }
    for (int64_t i = 0; i < p.rows; ++i) {
        cblas_saxpy(cols, alpha * p.vector[i * p.vectorStride], p.matrix + i * p.leadingDim, 1, out,
                    static_cast<int>(outStride));
    }
}

void gemv(const MatrixVector& p, float alpha, float beta, float* out, int64_t outStride) {
    if (p.rows * p.cols < maxSingleThreadGemv) {
        gemvOnCallingThread(p, alpha, beta, out, outStride);
        return;
    }
    // sgemv scales y by beta, so stale NaN in the output would survive a zero beta.
    if (beta == 0.0f) {
        const int64_t length = p.isTransposed ? p.cols : p.rows;
        for (int64_t i = 0; i < length; ++i) out[i * outStride] = 0.0f;
    }
    applyBlasThreadPolicy();
    cblas_sgemv(CblasRowMajor, p.isTransposed ? CblasTrans : CblasNoTrans, static_cast<int>(p.rows),
                static_cast<int>(p.cols), alpha, p.matrix, static_cast<int>(p.leadingDim), p.vector,
                static_cast<int>(p.vectorStride), beta, out, static_cast<int>(outStride));
}

// A single-row or single-column product is a matrix-vector product; OpenBLAS 0.3.21 does not
// forward those from sgemm by itself, and sgemv is several times faster for them.
bool tryGemv(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
             float beta, float* c, int64_t ldc) {
    if (m == 1) {
        // c[1 x n] = x · op(b): x is a's only row (stride 1) or only column (stride lda).
        const int64_t xStride = a.isTransposed ? a.leadingDim : 1;
        const MatrixVector product{.matrix = b.data, .rows = b.isTransposed ? n : k, .cols = b.isTransposed ? k : n,
                                   .leadingDim = b.leadingDim, .isTransposed = !b.isTransposed,
                                   .vector = a.data, .vectorStride = xStride};
        gemv(product, alpha, beta, c, 1);
        return true;
    }
    if (n == 1) {
        // c[m x 1] = op(a) · y: y is b's only column (stride ldb) or only row (stride 1).
        const int64_t yStride = b.isTransposed ? 1 : b.leadingDim;
        const MatrixVector product{.matrix = a.data, .rows = a.isTransposed ? k : m, .cols = a.isTransposed ? m : k,
                                   .leadingDim = a.leadingDim, .isTransposed = a.isTransposed,
                                   .vector = b.data, .vectorStride = yStride};
        gemv(product, alpha, beta, c, ldc);
        return true;
    }
    return false;
}

}  // namespace

void gemmReference(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
                   float beta, float* c, int64_t ldc) {
    for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (int64_t p = 0; p < k; ++p) {
                const float left = a.isTransposed ? a.data[p * a.leadingDim + i] : a.data[i * a.leadingDim + p];
                const float right = b.isTransposed ? b.data[j * b.leadingDim + p] : b.data[p * b.leadingDim + j];
                sum += left * right;
            }
            float& out = c[i * ldc + j];
            out = alpha * sum + (beta == 0.0f ? 0.0f : beta * out);
        }
    }
}

std::optional<int> blasThreadsFromSetting(const char* value) {
    if (value == nullptr) return 1;
    int count = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, count);
    if (error != std::errc() || stop != end || count < 1 || count > maxBlasThreads) return std::nullopt;
    return count;
}

void gemm(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
          float beta, float* c, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        scaleRows(m, n, beta, c, ldc);
        return;
    }
    const bool isTiny = m * n * k < minBlasMultiplyAdds;
    if (isTiny || !fitsBlasInt({m, n, k, a.leadingDim, b.leadingDim, ldc})) {
        gemmReference(m, n, k, alpha, a, b, beta, c, ldc);
        return;
    }
    if (tryGemv(m, n, k, alpha, a, b, beta, c, ldc)) return;
    applyBlasThreadPolicy();
    cblas_sgemm(CblasRowMajor, a.isTransposed ? CblasTrans : CblasNoTrans,
                b.isTransposed ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), alpha, a.data, static_cast<int>(a.leadingDim), b.data,
                static_cast<int>(b.leadingDim), beta, c, static_cast<int>(ldc));
}

}  // namespace sonalith::ml::kernels
