#pragma once

#include "Platform/ModelRuntime/Kernels/ProductEpilogue.hpp"

#include <cstdint>
#include <functional>
#include <optional>

// Single-precision matrix products shared by the heavier op families (matmul, linear, einsum,
// conv, recurrent layers, attention). Private to the kernel library.
namespace sonalith::ml::kernels {

// One row-major operand of a product: `rows` x `cols` as stored, with `leadingDim` floats
// between row starts. `isTransposed` means the product uses its transpose.
struct MatrixOperand {
    const float* data = nullptr;
    int64_t leadingDim = 0;
    bool isTransposed = false;
    // For the right operand only: its elements as stored fp16 instead of `data`. In the weight
    // layout (transposed) with a plain left operand, the product reads them in place, each block
    // of c by the kernel of HalfMatrixKernels.hpp (over many rows, HalfPanelKernels.hpp), where
    // the processor allows (`readsHalfWeightsInPlace`); otherwise it widens them a cache-sized
    // panel at a time.
    const uint16_t* half = nullptr;
    // `half` is packed in the panel layout of HalfPanelKernels.hpp (`packHalfWeightPanels`),
    // which only the panel kernel reads; the executor packs a weight so only where that kernel runs.
    bool isPackedHalf = false;
};


// c[m x n] = alpha * op(a)[m x k] * op(b)[k x n] + beta * c, all row-major; `ldc` is the row
// pitch of c. With beta == 0, c is overwritten and its old contents (even NaN) do not matter.
// Large products are split into blocks of c across the intra-op pool (IntraOpPool.hpp), each
// block one single-threaded oneDNN sgemm; matrix-vector products go to OpenBLAS, or with a stored
// fp16 operand to MatrixVector's kernels, tiny ones to `gemmReference`. All agree to float rounding.
void gemm(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
          float beta, float* c, int64_t ldc, Rounding rounding = Rounding::none);
// The same product, finishing each block of c with `epilogue` (ProductEpilogue.hpp) as soon as
// the block is written.
void gemm(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
          float beta, float* c, int64_t ldc, const ProductEpilogue& epilogue);

// Whether `gemm` reads an fp16 right operand in its weight layout (`half`, transposed, with a
// plain left operand) in place at full speed for any number of rows. Without it such a product
// widens the weight a panel at a time, which only pays off over many rows.
bool readsHalfWeightsInPlace();

// Runs `product(i)` for i in [0, count): independent products (the heads of an attention, the
// entries of a batched matmul) of about `multiplyAddsEach` multiply-adds each, every one made of
// `gemm` calls. Products too small to fill the pool alone run side by side across it, each on
// one thread; larger ones run one after another, each split as `gemm` splits it. Results are the
// same either way.
void gemmEach(int64_t count, int64_t multiplyAddsEach, const std::function<void(int64_t)>& product);

// OpenBLAS threading policy, for the matrix-vector products it runs. OpenBLAS 0.3.21
// (pthreads) has one process-wide thread count, and calls that several threads start at once
// queue for its one thread pool. Each of its calls therefore runs on one thread (large ones are
// split across the intra-op pool instead) unless the environment variable
// SONALITH_BLAS_THREADS names another count (1 to 256). The variable is read once, when the
// intra-op pool is first used or before the first call that reaches OpenBLAS, whichever comes
// first, and that count is then set for the whole process.
inline constexpr const char* blasThreadsVariable = "SONALITH_BLAS_THREADS";
// The thread count a value of SONALITH_BLAS_THREADS asks for (nullptr: unset, one thread);
// nullopt for a value that is not a whole number from 1 to 256.
std::optional<int> blasThreadsFromSetting(const char* value);
// Reads SONALITH_BLAS_THREADS and sets that count, once per process. The intra-op pool calls it
// when it first reads SONALITH_MODEL_THREADS, so a bad value of either fails a model's first
// prediction, not only the first product that reaches OpenBLAS (which a model may never run).
// Throws ModelError(executionFailed) naming the variable and the value while the value is bad.
void applyBlasThreadPolicy();

// Sets up the products' library, once per process: oneDNN reads the processor and builds its
// kernels on its first product (some 50 ms in a fresh process here), which a model's load pays
// instead of its first prediction. Later calls return at once.
void prepareProducts();

// The plain triple loop `gemm` is checked against (accumulates in fp32, k innermost).
void gemmReference(int64_t m, int64_t n, int64_t k, float alpha, MatrixOperand a, MatrixOperand b,
                   float beta, float* c, int64_t ldc);

}  // namespace sonalith::ml::kernels
