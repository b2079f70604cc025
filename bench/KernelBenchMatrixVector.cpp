// Decode-step matrix-vector products (a joint network's output layer and an LSTM's gate
// weights, one token at a time) through gemm: fp32 weights (OpenBLAS sgemv blocks) beside the
// same weights kept as stored fp16 (read in place), split across the intra-op pool; and the
// single-thread kernels per instruction set beside the plain loop.
//   BM_DecodeStepGemv/<rows>/<cols>/<half>
//   BM_MatrixVectorBlock/<path>/<half>: one thread, 8198 x 640.
//   BM_TransformerStepProducts/<layers>: one token through the fp16 products of a stack of
//   1024-wide layers (four 1024 x 1024, 4096 x 1024 and 1024 x 4096 each; six layers read
//   150 MB, far past the caches), as a speech generator's step runs them.
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixKernels.hpp"
#include "Platform/ModelRuntime/Kernels/MatrixVector.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace sonalith::ml;
using namespace sonalith::ml::kernels;

namespace {

// Each weight exists twice: `half` holds the stored fp16 values and `wide` holds those same values
// widened back to fp32, so both paths multiply identical numbers. `input` is the vector of `cols`
// values.
struct Weights {
    std::vector<float> wide;
    std::vector<uint16_t> half;
    std::vector<float> input;
};

// The fixed seed 7 makes every call with the same shape return the same weights. Each weight is
// drawn once, rounded to fp16 and widened back. The input is drawn afterwards from the same
// engine.
Weights weightsOf(int64_t rows, int64_t cols) {
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Weights weights;
    weights.wide.resize(static_cast<size_t>(rows * cols));
    weights.half.resize(weights.wide.size());
    for (size_t i = 0; i < weights.wide.size(); ++i) {
        weights.half[i] = floatToFloat16(uniform(engine));
        weights.wide[i] = float16ToFloat(weights.half[i]);
    }
    weights.input.resize(static_cast<size_t>(cols));
    for (float& value : weights.input) value = uniform(engine);
    return weights;
}

// Counts only the weight bytes read per call: 2 per fp16 value, 4 per fp32 value. For example,
// 8198 x 640 in fp16 is 10,493,440 bytes per iteration.
void setBytes(benchmark::State& state, int64_t rows, int64_t cols, bool half) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rows * cols * (half ? 2 : 4));
}

void BM_DecodeStepGemv(benchmark::State& state) {
    const int64_t rows = state.range(0), cols = state.range(1);
    const bool half = state.range(2) != 0;
    const Weights weights = weightsOf(rows, cols);
    std::vector<float> out(static_cast<size_t>(rows));
    // For the fp16 operand the fp32 pointer is null and the fp16 pointer goes in the fourth field.
    // Both operands are flagged as transposed with leading dimension `cols`, so the row-major rows
    // x cols weights act as wᵀ.
    const MatrixOperand right = half ? MatrixOperand{nullptr, cols, true, weights.half.data()}
                                     : MatrixOperand{weights.wide.data(), cols, true};
    for (auto _ : state) {
        // With m = 1 this is one input row times the weights, giving `rows` outputs.
        gemm(1, rows, cols, 1.0f, MatrixOperand{weights.input.data(), cols, false}, right, 0.0f, out.data(), rows);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, rows, cols, half);
}
// Each shape runs twice, once on fp32 weights and once on fp16 weights.
BENCHMARK(BM_DecodeStepGemv)
    ->Args({8198, 640, 0})->Args({8198, 640, 1})
    ->Args({2560, 640, 0})->Args({2560, 640, 1})
    ->Args({640, 1024, 0})->Args({640, 1024, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MatrixVectorBlock(benchmark::State& state) {
    const int64_t rows = 8198, cols = 640;
    const auto path = static_cast<VectorPath>(state.range(0));
    const bool half = state.range(1) != 0;
    const Weights weights = weightsOf(rows, cols);
    std::vector<float> out(static_cast<size_t>(rows));
    // `matrix` always points at the fp32 copy. `half` is set only when the second argument is
    // nonzero.
    const MatrixVector product{.matrix = weights.wide.data(), .half = half ? weights.half.data() : nullptr,
                               .rows = rows, .cols = cols, .leadingDim = cols, .vector = weights.input.data()};
    for (auto _ : state) {
        // Covers the whole row range from 0 to `rows` in one call, with alpha 1 and beta 0 as in
        // the gemm calls.
        matrixVectorBlock(product, 0, rows, 1.0f, 0.0f, out.data(), 1, path);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(vectorPathName(path));
    setBytes(state, rows, cols, half);
}
BENCHMARK(BM_MatrixVectorBlock)
    ->Args({static_cast<int>(VectorPath::plain), 1})
    ->Args({static_cast<int>(VectorPath::avx2), 1})
    ->Args({static_cast<int>(VectorPath::avx512), 0})
    ->Args({static_cast<int>(VectorPath::avx512), 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TransformerStepProducts(benchmark::State& state) {
    constexpr int64_t width = 1024, feedForward = 4096;
    struct Shape {
        int64_t rows, cols;
    };
    // Per layer these come to 12,582,912 fp16 weights, about 25 MB, so six layers read about 151
    // MB.
    const Shape shapes[] = {{width, width}, {width, width}, {width, width}, {width, width}, {feedForward, width}, {width, feedForward}};
    std::vector<Shape> products;
    std::vector<std::vector<uint16_t>> weights;
    std::mt19937 engine(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int64_t layer = 0; layer < state.range(0); ++layer) {
        for (const Shape shape : shapes) {
            products.push_back(shape);
            weights.emplace_back(static_cast<size_t>(shape.rows * shape.cols));
            for (uint16_t& half : weights.back()) half = floatToFloat16(uniform(engine));
        }
    }
    // `input` is sized for the widest product (4096 columns), and narrower products read only its
    // first `cols` values. Every product reads this same constant input; no output feeds the next
    // product.
    std::vector<float> input(feedForward, 0.5f);
    std::vector<float> out(feedForward);
    int64_t bytes = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < products.size(); ++i) {
            const auto [rows, cols] = products[i];
            gemm(1, rows, cols, 1.0f, MatrixOperand{input.data(), cols, false}, MatrixOperand{nullptr, cols, true, weights[i].data()},
                 0.0f, out.data(), rows);
            // `bytes` accumulates over all iterations, so it already holds the total that
            // SetBytesProcessed expects. `setBytes` instead multiplies by the iteration count.
            bytes += rows * cols * 2;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(bytes);
}
// Runs with one layer and with six layers.
BENCHMARK(BM_TransformerStepProducts)->Arg(1)->Arg(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
