// Products whose right operand is an fp16 weight (the encoder's linear layers, and the joint's
// output layer for one and for four rows), measured in the same run as the same product on the
// widened fp32 weight:
//   BM_HalfWeightProduct/m/n/k: GFLOP/s of c[m x n] = a[m x k] · wᵀ with w [n x k] kept as fp16,
//     beside `float_GFLOPs` for the fp32 copy of w; `ratio` is fp16 speed / fp32 speed.
//   BM_HalfWeightKernel/m/n/k/panels: GFLOP/s of the dot-product tiles (panels:0) and the
//     outer products over panels (panels:1; panels:2 with the weight packed at load into the
//     panels' order) alone, on one thread, on the conformer's shapes and around the row count
//     where the product switches from one to the other (minHalfPanelRows).
//   BM_RoundToFloat16/n: rounding an activation of n values (188 x 1024, 188 x 4096) to fp16
//     precision, as the executor does after an op, in GB/s.
// The first and last use the intra-op pool: run with SONALITH_MODEL_THREADS=1 for single-core
// figures. Pin to one core (taskset -c N) for the kernel figures.
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/HalfMatrixKernels.hpp"
#include "Platform/ModelRuntime/Kernels/HalfPanelKernels.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

using namespace sonalith::ml;
using namespace sonalith::ml::kernels;

namespace {

std::vector<float> uniformValues(size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& value : values) value = uniform(engine);
    return values;
}

template <typename Fn>
double bestSecondsPerCall(Fn&& fn, int repeats) {
    double best = 1e30;
    fn();
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void BM_HalfWeightProduct(benchmark::State& state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const std::vector<float> a = uniformValues(static_cast<size_t>(m * k), 1);
    const std::vector<float> weight = uniformValues(static_cast<size_t>(n * k), 2);
    std::vector<uint16_t> half(weight.size());
    floatToFloat16(weight.data(), half.data(), weight.size());
    std::vector<float> widened(weight.size());
    float16ToFloat(half.data(), widened.data(), half.size());
    std::vector<float> c(static_cast<size_t>(m * n));
    const MatrixOperand left{a.data(), k, false};
    for (auto _ : state) {
        gemm(m, n, k, 1.0f, left, MatrixOperand{nullptr, k, true, half.data()}, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    const double flops = 2.0 * static_cast<double>(m * n * k);
    const double floatSeconds =
        bestSecondsPerCall([&] { gemm(m, n, k, 1.0f, left, MatrixOperand{widened.data(), k, true}, 0.0f, c.data(), n); }, 20);
    const double halfSeconds =
        bestSecondsPerCall([&] { gemm(m, n, k, 1.0f, left, MatrixOperand{nullptr, k, true, half.data()}, 0.0f, c.data(), n); }, 20);
    state.counters["GFLOPs"] = benchmark::Counter(flops * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["best_GFLOPs"] = flops / halfSeconds / 1e9;
    state.counters["float_GFLOPs"] = flops / floatSeconds / 1e9;
    state.counters["ratio"] = floatSeconds / halfSeconds;
}
BENCHMARK(BM_HalfWeightProduct)
    ->Args({188, 512, 512})
    ->Args({188, 1024, 512})
    ->Args({188, 2048, 512})
    ->Args({188, 512, 2048})
    ->Args({188, 4096, 1024})
    ->Args({188, 1024, 4096})
    ->Args({188, 1024, 1024})
    ->Args({1500, 1024, 1024})
    ->Args({1, 8198, 640})
    ->Args({4, 8198, 640})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two fp16-weight kernels alone on one thread, on the same operands: the dot-product tiles
// (in the L2-sized column blocks the product gives them) and the outer products over panels.
// As in a model, the weights come from memory: each call reads the next of enough copies to
// fill 48 MB, more than this processor's L3 keeps for one core. GFLOP/s are per second of this
// thread's processor time, so other work on a shared machine does not count against them.
void BM_HalfWeightKernel(benchmark::State& state) {
    const int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const bool isPanels = state.range(3) != 0;
    const bool isPacked = state.range(3) == 2;
    const std::vector<float> a = uniformValues(static_cast<size_t>(m * k), 1);
    const std::vector<float> weight = uniformValues(static_cast<size_t>(n * k), 2);
    const int64_t copies = std::max<int64_t>(1, (int64_t{48} << 20) / (n * k * 2));
    std::vector<uint16_t> halves(static_cast<size_t>(copies * n * k));
    floatToFloat16(weight.data(), halves.data(), weight.size());
    if (isPacked) {
        const std::vector<uint16_t> stored(halves.begin(), halves.begin() + n * k);
        packHalfWeightPanels(stored.data(), n, k, halves.data());
    }
    for (int64_t i = 1; i < copies; ++i) std::copy_n(halves.begin(), n * k, halves.begin() + i * n * k);
    std::vector<float> c(static_cast<size_t>(m * n));
    const int64_t blockWidth = std::max<int64_t>(16, (int64_t{1} << 17) / k / 16 * 16);
    int64_t copy = 0;
    for (auto _ : state) {
        const uint16_t* half = halves.data() + copy * n * k;
        copy = (copy + 1) % copies;
        auto block = [&](int64_t from, int64_t width) {
            return HalfWeightBlock{.m = m, .width = width, .k = k, .alpha = 1.0f, .a = a.data(), .lda = k,
                                   .w = half + from * k, .ldw = k, .beta = 0.0f, .c = c.data() + from, .ldc = n,
                                   .isPacked = isPacked};
        };
        if (isPanels) {
            multiplyHalfWeightPanels(block(0, n));
        } else {
            for (int64_t j = 0; j < n; j += blockWidth) multiplyHalfWeightBlock(block(j, std::min(blockWidth, n - j)));
        }
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.SetLabel(isPacked ? "packed panels" : isPanels ? "panels" : "tiles");
}
BENCHMARK(BM_HalfWeightKernel)
    ->ArgNames({"m", "n", "k", "panels"})
    ->ArgsProduct({{188}, {512}, {512, 2048}, {0, 1, 2}})
    ->ArgsProduct({{188}, {1024, 2048}, {512}, {0, 1, 2}})
    ->ArgsProduct({{188}, {1024}, {1024, 4096}, {0, 1, 2}})
    ->ArgsProduct({{188}, {4096}, {1024}, {0, 1, 2}})
    ->ArgsProduct({{32, 64, 96, 128}, {1024}, {1024}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_RoundToFloat16(benchmark::State& state) {
    const std::vector<float> values = uniformValues(static_cast<size_t>(state.range(0)), 3);
    std::vector<float> work = values;
    for (auto _ : state) {
        roundToFloat16(work);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * work.size() * sizeof(float)));
}
BENCHMARK(BM_RoundToFloat16)->Arg(188 * 1024)->Arg(188 * 4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
