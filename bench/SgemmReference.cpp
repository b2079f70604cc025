/*
 * Measures a reference GFLOP/s rate for OpenBLAS sgemm over a list of matrix products, restoring
 * OpenBLAS's previous thread count afterwards. Each product gets seeded random inputs and a
 * warm-up call, and its timed result is weighted by its count.
 */
#include "SgemmReference.hpp"

#include "BenchTiming.hpp"

#include <cblas.h>

#include <random>

namespace sonalith::benchsupport {

double sgemmGflops(const std::vector<testsupport::MatrixProduct>& products, int threads) {
    const int processThreads = openblas_get_num_threads();
    if (threads > 0) openblas_set_num_threads(threads);
    std::mt19937 random(7);
    double flops = 0, seconds = 0;
    for (const auto& p : products) {
        const int m = static_cast<int>(p.rows), n = static_cast<int>(p.outputs), k = static_cast<int>(p.inputs);
        const auto a = testsupport::randomValues(p.rows * p.inputs, 1.0f, random);
        const auto b = testsupport::randomValues(p.inputs * p.outputs, 1.0f, random);
        std::vector<float> c(size_t(m) * size_t(n));
        // Computes C = A·Bᵀ, where B is stored n×k row-major so its leading dimension is k; beta 0
        // overwrites c.
        auto multiply = [&] { cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n); };
        multiply();
        seconds += bestSeconds(10 * p.count, multiply) * p.count;
        // Two flops per multiply-add, e.g. m=n=k=512 with count 2 gives 2·512³·2 ≈ 0.54 GFLOP.
        flops += 2.0 * m * n * k * p.count;
    }
    openblas_set_num_threads(processThreads);
    return flops / seconds / 1e9;
}

}  // namespace sonalith::benchsupport
