#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/HalfMatrixKernels.hpp"
#include "Platform/ModelRuntime/Kernels/HalfPanelKernels.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixVector.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <cblas.h>
#include <dnnl.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace sonalith::ml::kernels {

namespace {

// Set while this thread runs one product of a batch for `gemmEach`: that product then stays on
// this thread, since a pool part may not start parts of its own.
thread_local bool isInsideBatchPart = false;

struct BatchPartScope {
    BatchPartScope() { isInsideBatchPart = true; }
    ~BatchPartScope() { isInsideBatchPart = false; }
    BatchPartScope(const BatchPartScope&) = delete;
    BatchPartScope& operator=(const BatchPartScope&) = delete;
};

int64_t partLimit() { return isInsideBatchPart ? 1 : intraOpThreads(); }

// Below this many multiply-adds the call and packing overhead of OpenBLAS outweighs its speed.
constexpr int64_t minBlasMultiplyAdds = 4096;

}  // namespace

// Every path into a threaded OpenBLAS routine passes here first. A bad setting fails each call
// until it is mended.
void applyBlasThreadPolicy() {
    static const int threads = [] {
        const char* value = std::getenv(blasThreadsVariable);
        const std::optional<int> count = blasThreadsFromSetting(value);
        if (!count) {
            throw ModelError(ModelError::Kind::executionFailed,
                             std::string(blasThreadsVariable) + " must be a whole number from 1 to 256 (got \"" + value +
                                 "\")");
        }
        openblas_set_num_threads(*count);
        return *count;
    }();
    (void)threads;
}

namespace {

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

// OpenBLAS starts its threads for any sgemv past 9216 matrix elements, and waking them costs
// more than a small product; under load it costs milliseconds. Products below this size run on
// the calling thread through sdot / saxpy, which OpenBLAS never threads at these lengths.
constexpr int64_t maxSingleThreadGemv = int64_t{1} << 18;
// Output elements per part of a split matrix-vector product.
constexpr int64_t gemvBlock = 256;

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

// A part of a split matrix-vector product over stored fp16 reads at least this many elements
// (1 MB, some 20 microseconds on one core): waking a pool thread for less costs about as much as
// it saves, and far more when the machine is busy.
constexpr int64_t minHalfGemvPartElements = int64_t{1} << 19;
// Parts start on whole groups of outputs, as the kernels take rows four and columns 16 at a time.
constexpr int64_t halfGemvAlignment = 16;

// A stored fp16 matrix is read in place (half the bytes of a widened copy, and no copy kept) by
// MatrixVector's kernels, in blocks of whole 16-output groups across the pool.
void gemvOfHalves(const MatrixVector& p, float alpha, float beta, float* out, int64_t outStride) {
    const int64_t length = p.outputs();
    const int64_t parts = std::clamp<int64_t>(p.rows * p.cols / minHalfGemvPartElements, 1, partLimit());
    const int64_t step = ((length + parts - 1) / parts + halfGemvAlignment - 1) / halfGemvAlignment * halfGemvAlignment;
    if (step >= length) {
        matrixVectorBlock(p, 0, length, alpha, beta, out, outStride);
        return;
    }
    parallelFor((length + step - 1) / step, [&](int64_t part) {
        const int64_t from = part * step;
        matrixVectorBlock(p, from, std::min(length, from + step), alpha, beta, out, outStride);
    });
}

// A large matrix-vector product reads far more memory than it computes, so it is split into
// blocks of output elements across the pool; each block is one single-threaded sgemv.
void gemv(const MatrixVector& p, float alpha, float beta, float* out, int64_t outStride) {
    if (p.half != nullptr) {
        gemvOfHalves(p, alpha, beta, out, outStride);
        return;
    }
    if (p.rows * p.cols < maxSingleThreadGemv) {
        gemvOnCallingThread(p, alpha, beta, out, outStride);
        return;
    }
    applyBlasThreadPolicy();
    const int64_t length = p.isTransposed ? p.cols : p.rows;
    const int64_t parts = std::min<int64_t>(partLimit(), (length + gemvBlock - 1) / gemvBlock);
    const int64_t step = (length + parts - 1) / parts;
    parallelFor(parts, [&](int64_t part) {
        const int64_t from = part * step;
        const int64_t count = std::min(length, from + step) - from;
        if (count <= 0) return;
        float* target = out + from * outStride;
        // sgemv scales y by beta, so stale NaN in the output would survive a zero beta.
        if (beta == 0.0f) {
            for (int64_t i = 0; i < count; ++i) target[i * outStride] = 0.0f;
        }
        const float* block = p.isTransposed ? p.matrix + from : p.matrix + from * p.leadingDim;
        cblas_sgemv(CblasRowMajor, p.isTransposed ? CblasTrans : CblasNoTrans, static_cast<int>(p.isTransposed ? p.rows : count),
                    static_cast<int>(p.isTransposed ? count : p.cols), alpha, block, static_cast<int>(p.leadingDim), p.vector,
                    static_cast<int>(p.vectorStride), beta, target, static_cast<int>(outStride));
    });
}

// A single-row or single-column product is a matrix-vector product; OpenBLAS 0.3.21 does not
// forward those from sgemm by itself, and sgemv is several times faster for them.
bool tryGemv(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
             float beta, float* c, int64_t ldc) {
    if (m == 1) {
        // c[1 x n] = x · op(b): x is a's only row (stride 1) or only column (stride lda).
        const int64_t xStride = a.isTransposed ? a.leadingDim : 1;
        const MatrixVector product{.matrix = b.data, .half = b.half, .rows = b.isTransposed ? n : k, .cols = b.isTransposed ? k : n,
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

// Products on AVX-512 and AVX2 machines run through oneDNN's sgemm, whose kernels are chosen
// from the instruction set the processor reports (OpenBLAS 0.3.21 takes processors it does not
// know by model for Haswell and runs them at AVX2 speed). It is called with one OpenMP thread
// per calling thread: the pool splits the work, so oneDNN never starts threads of its own.
void sgemmOnThisThread(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b, float beta, float* c,
                       int64_t ldc) {
    static thread_local const bool isSingleThreaded = (omp_set_num_threads(1), true);
    (void)isSingleThreaded;
    const dnnl_status_t status = dnnl_sgemm(a.isTransposed ? 'T' : 'N', b.isTransposed ? 'T' : 'N', m, n, k, alpha, a.data,
                                            a.leadingDim, b.data, b.leadingDim, beta, c, ldc);
    if (status != dnnl_success) {
        throw ModelError(ModelError::Kind::executionFailed, "matrix product of " + std::to_string(m) + " x " + std::to_string(k) +
                                                                " by " + std::to_string(k) + " x " + std::to_string(n) +
                                                                " failed (oneDNN status " + std::to_string(status) + ")");
    }
}

struct Product {
    int64_t m, n, k;
    float alpha;
    MatrixOperand a, b;
    float beta;
    float* c;
    int64_t ldc;
    ProductEpilogue epilogue;
};

// A part of a product below this many multiply-adds costs less than handing it to a thread.
constexpr int64_t minPartMultiplyAdds = int64_t{1} << 21;
// Parts and panels span whole multiples of this many rows or columns (the kernels' block).
constexpr int64_t partAlignment = 16;
// fp16 right operands are widened a panel at a time, small enough to stay in the core's L2:
// at most `panelDepth` of the inner dimension by `panelFloats / panelDepth` columns. sgemm packs
// the left operand again for every panel, so a panel is never narrower than `minPanelWidth`
// columns; a deeper product is summed over several panels down its inner dimension.
constexpr int64_t panelFloats = int64_t{1} << 17;
constexpr int64_t panelDepth = 1024;
constexpr int64_t minPanelWidth = 128;

MatrixOperand columnsOf(const MatrixOperand& b, int64_t from) {
    return MatrixOperand{b.isTransposed ? b.data + from * b.leadingDim : b.data + from, b.leadingDim, b.isTransposed};
}

// One panel of the fp16 operand: rows [depthFrom, depthFrom + depth) of its columns
// [from, from + width).
struct PanelRange {
    int64_t from, width, depthFrom, depth;
};

// Widens one panel of the fp16 operand into `panel`, packed.
MatrixOperand widenPanel(const MatrixOperand& b, const PanelRange& r, std::vector<float>& panel) {
    panel.resize(static_cast<size_t>(r.depth * r.width));
    if (b.isTransposed) {
        for (int64_t j = 0; j < r.width; ++j) {
            float16ToFloat(b.half + (r.from + j) * b.leadingDim + r.depthFrom, panel.data() + j * r.depth,
                           static_cast<size_t>(r.depth));
        }
        return MatrixOperand{panel.data(), r.depth, true};
    }
    for (int64_t q = 0; q < r.depth; ++q) {
        float16ToFloat(b.half + (r.depthFrom + q) * b.leadingDim + r.from, panel.data() + q * r.width,
                       static_cast<size_t>(r.width));
    }
    return MatrixOperand{panel.data(), r.width, false};
}

MatrixOperand depthOf(const MatrixOperand& a, int64_t from) {
    return MatrixOperand{a.isTransposed ? a.data + from * a.leadingDim : a.data + from, a.leadingDim, a.isTransposed};
}

// An fp16 weight in its stored layout is read in place, a block of columns at a time whose
// halves (at most `halfBlockHalves`) stay in L2 while every row of a passes over them.
constexpr int64_t halfBlockHalves = int64_t{1} << 17;

// A product of few rows over an fp16 weight read in place is bound by reading the weight, not by
// its multiply-adds: its parts also end after this many halves (256 KB, some 10 to 20
// microseconds of reading on one core). A speech generator's step reads some forty 1024-wide
// weights of 1 to 4 M halves one token at a time; at 1 M halves a part (the 1024 x 1024 ones on
// one core) they took about twice as long as split across the whole pool, even on a busy
// machine, and an LSTM's gate weights (1.6 M halves) took half as long on several cores as on one
// (bench: BM_TransformerStepProducts, BM_DecodeStepGemv).
constexpr int64_t minHalfPartHalves = int64_t{1} << 17;

bool readsHalfWeightInPlace(const MatrixOperand& a, const MatrixOperand& b) {
    return b.half != nullptr && b.isTransposed && !a.isTransposed && hasHalfWeightKernel();
}

bool takesHalfPanels(const Product& p) {
    return readsHalfWeightInPlace(p.a, p.b) && (p.m >= minHalfPanelRows || p.b.isPackedHalf);
}

// A product over panels is split into several parts per pool thread, claimed by the threads as
// they come free: on a busy machine a thread that starts late (its core lent to another process)
// then takes fewer parts, where with one part per thread the whole product waited for that
// thread's part. The finer split costs next to nothing, as each panel is widened once whichever
// thread takes it (bench: the conformer encoder on 6 cores, 24.3 -> 21.0 ms median, load ~6).
constexpr int64_t panelPartsPerThread = 12;

void halfWeightColumns(const Product& p, int64_t from, int64_t to) {
    if (takesHalfPanels(p)) {
        // A packed weight's panel of columns [from, from + 32) starts after `from` columns of k.
        multiplyHalfWeightPanels(HalfWeightBlock{.m = p.m, .width = to - from, .k = p.k, .alpha = p.alpha, .a = p.a.data,
                                                 .lda = p.a.leadingDim, .w = p.b.half + from * p.b.leadingDim,
                                                 .ldw = p.b.leadingDim, .beta = p.beta, .c = p.c + from, .ldc = p.ldc,
                                                 .isPacked = p.b.isPackedHalf,
                                                 .bias = p.epilogue.bias != nullptr ? p.epilogue.bias + from : nullptr},
                                 epilogueFrom(p.epilogue, 0, from));
        return;
    }
    const int64_t width = std::max(partAlignment, halfBlockHalves / p.k / partAlignment * partAlignment);
    for (int64_t j = from; j < to; j += width) {
        const int64_t columns = std::min(width, to - j);
        multiplyHalfWeightBlock(HalfWeightBlock{.m = p.m, .width = columns, .k = p.k, .alpha = p.alpha, .a = p.a.data,
                                                .lda = p.a.leadingDim, .w = p.b.half + j * p.b.leadingDim,
                                                .ldw = p.b.leadingDim, .beta = p.beta, .c = p.c + j, .ldc = p.ldc});
        finishProductBlock(p.epilogue, 0, j, p.m, columns, p.c, p.ldc);
    }
}

void productColumns(const Product& p, int64_t from, int64_t to) {
    if (readsHalfWeightInPlace(p.a, p.b)) {
        halfWeightColumns(p, from, to);
        return;
    }
    if (p.b.half == nullptr) {
        sgemmOnThisThread(p.m, to - from, p.k, p.alpha, p.a, columnsOf(p.b, from), p.beta, p.c + from, p.ldc);
        finishProductBlock(p.epilogue, 0, from, p.m, to - from, p.c, p.ldc);
        return;
    }
    thread_local std::vector<float> panel;
    const int64_t depthStep = std::min(p.k, panelDepth);
    const int64_t width = std::max(minPanelWidth, panelFloats / depthStep / partAlignment * partAlignment);
    for (int64_t j = from; j < to; j += width) {
        const int64_t columns = std::min(width, to - j);
        for (int64_t q = 0; q < p.k; q += depthStep) {
            const PanelRange range{j, columns, q, std::min(depthStep, p.k - q)};
            sgemmOnThisThread(p.m, columns, range.depth, p.alpha, depthOf(p.a, q), widenPanel(p.b, range, panel),
                              q == 0 ? p.beta : 1.0f, p.c + j, p.ldc);
        }
        finishProductBlock(p.epilogue, 0, j, p.m, columns, p.c, p.ldc);
    }
}

void productRows(const Product& p, int64_t from, int64_t to) {
    const MatrixOperand rows{p.a.isTransposed ? p.a.data + from : p.a.data + from * p.a.leadingDim, p.a.leadingDim,
                             p.a.isTransposed};
    sgemmOnThisThread(to - from, p.n, p.k, p.alpha, rows, p.b, p.beta, p.c + from * p.ldc, p.ldc);
    finishProductBlock(p.epilogue, from, 0, to - from, p.n, p.c, p.ldc);
}

// Copies `row` into every row of c, across the pool, which would otherwise wait on this copy.
void fillRows(const float* row, int64_t m, int64_t n, float* c, int64_t ldc) {
    constexpr int64_t minSpanFloats = 16384;
    const int64_t rowsPerSpan = std::max<int64_t>(1, minSpanFloats / n);
    parallelForSpans(m, rowsPerSpan, [&](int64_t from, int64_t to) {
        for (int64_t r = from; r < to; ++r) std::copy_n(row, n, c + r * ldc);
    });
}

// Splits the product into parts of whole columns (or rows, when it is taller than wide and the
// right operand is fp32) across the pool. A part writes (and rounds) only its own block of c.
void productInParts(const Product& p) {
    const bool byColumns = p.b.half != nullptr || p.n >= p.m;
    const int64_t extent = byColumns ? p.n : p.m;
    const int64_t byWork = p.m * p.n * p.k / minPartMultiplyAdds;
    const int64_t byWeight = readsHalfWeightInPlace(p.a, p.b) ? p.n * p.k / minHalfPartHalves : 0;
    const int64_t threads = partLimit();
    const int64_t maxParts = threads > 1 && takesHalfPanels(p) ? threads * panelPartsPerThread : threads;
    const int64_t wanted = std::clamp<int64_t>(std::max(byWork, byWeight), 1, maxParts);
    const int64_t alignment = p.b.isPackedHalf ? halfPanelColumns : partAlignment;  // a packed panel stays whole
    const int64_t blocks = (extent + alignment - 1) / alignment;
    const int64_t step = (blocks + wanted - 1) / wanted * alignment;
    const int64_t parts = (extent + step - 1) / step;
    parallelFor(parts, [&](int64_t part) {
        const int64_t from = part * step;
        const int64_t to = std::min(extent, from + step);
        if (byColumns) {
            productColumns(p, from, to);
        } else {
            productRows(p, from, to);
        }
    });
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

std::optional<int> blasThreadsFromSetting(const char* value) { return modelThreadsFromSetting(value, 1); }

namespace {

// The products that run on the calling thread, whole: empty, tiny, too large for sgemm's int
// sizes, or matrix-vector.
bool gemmWhole(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b, float beta, float* c,
               int64_t ldc) {
    if (k <= 0) {
        scaleRows(m, n, beta, c, ldc);
        return true;
    }
    // Any product reads an fp16 weight in place when it can, even a single row: that reads half
    // the bytes of the widened weight, and widening it per call would cost more than the product.
    // For one row of 8198 x 640 it is at least as fast as the matrix-vector kernel here.
    if (readsHalfWeightInPlace(a, b)) return false;
    const bool isTiny = m * n * k < minBlasMultiplyAdds;
    const bool fits = fitsBlasInt({m, n, k, a.leadingDim, b.leadingDim, ldc});
    // A single-row product of the other layouts (or without the in-place kernel) reads the stored
    // halves in place (tryGemv); other small ones widen.
    if (b.half != nullptr && (isTiny || !fits || n == 1)) {
        std::vector<float> wide(static_cast<size_t>((b.isTransposed ? n : k) * b.leadingDim));
        float16ToFloat(b.half, wide.data(), wide.size());
        gemm(m, n, k, alpha, a, MatrixOperand{wide.data(), b.leadingDim, b.isTransposed}, beta, c, ldc);
        return true;
    }
    if (isTiny || !fits) {
        gemmReference(m, n, k, alpha, a, b, beta, c, ldc);
        return true;
    }
    return tryGemv(m, n, k, alpha, a, b, beta, c, ldc);
}

}  // namespace

void gemm(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
          float beta, float* c, int64_t ldc, const ProductEpilogue& epilogue) {
    if (m <= 0 || n <= 0) return;
    Product p{m, n, k, alpha, a, b, beta, c, ldc, epilogue};
    if (p.epilogue.bias != nullptr && (beta != 0.0f || k <= 0 || !takesHalfPanels(p))) {
        fillRows(p.epilogue.bias, m, n, c, ldc);
        p.epilogue.bias = nullptr;
        p.beta = 1.0f;
    }
    if (gemmWhole(m, n, k, alpha, a, b, p.beta, c, ldc)) {
        finishProductBlock(p.epilogue, 0, 0, m, n, c, ldc);
        return;
    }
    productInParts(p);
}

void gemm(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
          float beta, float* c, int64_t ldc, Rounding rounding) {
    gemm(m, n, k, alpha, a, b, beta, c, ldc, ProductEpilogue{.rounding = rounding});
}

bool readsHalfWeightsInPlace() { return hasHalfWeightKernel(); }

void prepareProducts() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        const std::array<float, 4> a{1.0f, 2.0f, 3.0f, 4.0f};
        std::array<float, 4> c{};
        sgemmOnThisThread(2, 2, 2, 1.0f, MatrixOperand{a.data(), 2, false}, MatrixOperand{a.data(), 2, false}, 0.0f, c.data(), 2);
    });
}

void gemmEach(int64_t count, int64_t multiplyAddsEach, const std::function<void(int64_t)>& product) {
    if (count <= 0) return;
    const bool fillsThePool = multiplyAddsEach / minPartMultiplyAdds >= intraOpThreads();
    if (count == 1 || fillsThePool || isInsideBatchPart) {
        for (int64_t i = 0; i < count; ++i) product(i);
        return;
    }
    parallelFor(count, [&](int64_t i) {
        const BatchPartScope scope;
        product(i);
    });
}

}  // namespace sonalith::ml::kernels
