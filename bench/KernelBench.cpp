// Fast kernel loops against the plain loops they replace, measured in the same run:
//   BM_SoftmaxRows: four-lane softmax rows (attention-shaped, 3200 rows of 400) beside the
//     scalar std::exp loop; `speedup` is plain time / fast time.
//   BM_DepthwiseConv: conformer depthwise conv (512 channels, 400 frames, 31 taps, same padding)
//     beside the plain convolution loop.
//   BM_Conv2d: im2col + sgemm for a 3x3 conv (64 -> 64 channels, 50 x 40) beside the plain loop,
//     with the achieved GFLOP/s.
//   BM_PoolHandOff: microseconds per parallelFor of one part per pool thread, each part empty
//     (work:0, the hand-off alone) or about 20 microseconds of arithmetic (work:20, an op of a
//     small model): the pool's cost per op beside the part's own time.
#include "Platform/ModelRuntime/Kernels/ConvolutionKernels.hpp"
#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"
#include "Platform/ModelRuntime/Kernels/SoftmaxRow.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

using namespace sonalith::ml::kernels;

namespace {

std::vector<float> randomValues(size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
    std::vector<float> values(count);
    for (float& value : values) value = uniform(engine);
    return values;
}

template <typename Fn>
double secondsPerCall(Fn&& fn, int repeats) {
    fn();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void plainSoftmaxRow(float* row, int64_t count) {
    float maximum = -INFINITY;
    for (int64_t i = 0; i < count; ++i) maximum = std::max(maximum, row[i]);
    float sum = 0.0f;
    for (int64_t i = 0; i < count; ++i) {
        row[i] = std::exp(row[i] - maximum);
        sum += row[i];
    }
    for (int64_t i = 0; i < count; ++i) row[i] /= sum;
}

void BM_SoftmaxRows(benchmark::State& state) {
    const int64_t rows = 3200, width = 400;
    const std::vector<float> scores = randomValues(static_cast<size_t>(rows * width), 1);
    std::vector<float> work(scores.size());
    double fast = 0.0;
    for (auto _ : state) {
        work = scores;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t r = 0; r < rows; ++r) softmaxInPlace(work.data() + r * width, width);
        fast += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(work.data());
    }
    fast /= static_cast<double>(state.iterations());
    const double plain = secondsPerCall(
        [&] {
            work = scores;
            for (int64_t r = 0; r < rows; ++r) plainSoftmaxRow(work.data() + r * width, width);
        },
        5);
    state.counters["fast_ms"] = fast * 1e3;
    state.counters["plain_ms"] = plain * 1e3;
    state.counters["speedup"] = plain / fast;
}
BENCHMARK(BM_SoftmaxRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void compareConvolutions(benchmark::State& state, const ConvGeometry& g) {
    const std::vector<float> x = randomValues(static_cast<size_t>(g.batch * g.inChannels * g.inputArea()), 2);
    const std::vector<float> weight =
        randomValues(static_cast<size_t>(g.outChannels * g.inChannelsPerGroup() * g.kernelArea()), 3);
    std::vector<float> out(static_cast<size_t>(g.batch * g.outChannels * g.outputArea()));
    for (auto _ : state) {
        convolveFast(g, x.data(), weight.data(), nullptr, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    const double fast = secondsPerCall([&] { convolveFast(g, x.data(), weight.data(), nullptr, out.data()); }, 5);
    const double plain = secondsPerCall([&] { convolvePlain(g, x.data(), weight.data(), nullptr, out.data()); }, 2);
    const double flops = 2.0 * static_cast<double>(g.batch * g.outChannels * g.outputArea() *
                                                   g.inChannelsPerGroup() * g.kernelArea());
    state.counters["GFLOPs"] = flops / fast / 1e9;
    state.counters["speedup"] = plain / fast;
}

void BM_DepthwiseConv(benchmark::State& state) {
    const WindowAxis width{.input = 400, .kernel = 31, .padBegin = 15, .padEnd = 15, .output = 400};
    compareConvolutions(state, ConvGeometry{.batch = 1, .inChannels = 512, .outChannels = 512, .groups = 512,
                                            .width = width});
}
BENCHMARK(BM_DepthwiseConv)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Conv2d(benchmark::State& state) {
    const WindowAxis height{.input = 50, .kernel = 3, .padBegin = 1, .padEnd = 1, .output = 50};
    const WindowAxis width{.input = 40, .kernel = 3, .padBegin = 1, .padEnd = 1, .output = 40};
    compareConvolutions(state, ConvGeometry{.batch = 1, .inChannels = 64, .outChannels = 64, .groups = 1,
                                            .height = height, .width = width});
}
BENCHMARK(BM_Conv2d)->Unit(benchmark::kMicrosecond)->UseRealTime();

// About `microseconds` of dependent arithmetic the compiler cannot drop.
float busyWork(int microseconds, float seed) {
    float value = seed;
    for (int i = 0; i < microseconds * 250; ++i) value = value * 0.999f + 0.001f;
    return value;
}

void BM_PoolHandOff(benchmark::State& state) {
    const int microseconds = static_cast<int>(state.range(0));
    const int64_t parts = intraOpThreads();
    std::vector<float> sink(static_cast<size_t>(parts));
    for (auto _ : state) {
        parallelFor(parts, [&](int64_t part) { sink[static_cast<size_t>(part)] = busyWork(microseconds, static_cast<float>(part)); });
        benchmark::DoNotOptimize(sink.data());
    }
    const double serial = secondsPerCall(
        [&] {
            for (int64_t part = 0; part < parts; ++part) sink[static_cast<size_t>(part)] = busyWork(microseconds, static_cast<float>(part));
            benchmark::DoNotOptimize(sink.data());
        },
        100);
    state.counters["part_us"] = serial / static_cast<double>(parts) * 1e6;
    state.counters["threads"] = static_cast<double>(parts);
}
BENCHMARK(BM_PoolHandOff)->ArgName("work")->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
