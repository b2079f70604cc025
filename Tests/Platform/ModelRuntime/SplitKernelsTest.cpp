// Row-wise and elementwise kernels split their work across the intra-op pool once it is large
// enough; each row (or element) is still computed whole by one thread, so a split result is the
// one-thread result bit for bit. Sizes sit at, below and above the split thresholds, plus odd
// ones and the conformer encoder's (188 frames by 512).
#include "KernelTestSupport.hpp"

#include "Platform/ModelRuntime/Kernels/IntraOpPool.hpp"

#include <bit>
#include <functional>
#include <string>
#include <vector>

namespace sonalith::ml::kerneltest {
namespace {

// Inside a pool part a kernel's own parts run in order on that part's thread: the reference.
std::vector<Tensor> runOpOnOneThread(const std::string& op, const std::vector<Param>& params, DType outputType) {
    std::vector<Tensor> outputs;
    // Running the op as the body of a single part gives the result with no split across threads.
    kernels::parallelFor(1, [&](int64_t) { outputs = runOp(op, params, {outputType}); });
    return outputs;
}

::testing::AssertionResult sameBits(const Tensor& split, const Tensor& oneThread) {
    if (split.shape() != oneThread.shape()) return ::testing::AssertionFailure() << "shapes differ";
    for (int64_t i = 0; i < split.count(); ++i) {
        if (std::bit_cast<uint32_t>(split.f32()[i]) != std::bit_cast<uint32_t>(oneThread.f32()[i])) {
            return ::testing::AssertionFailure() << "element " << i << ": " << split.f32()[i] << " != " << oneThread.f32()[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// params is a function, so the random inputs of a case are built when its test runs, not when the
// suite is instantiated.
struct SplitCase {
    const char* name;
    const char* op;
    std::function<std::vector<Param>()> params;
};

// Normalizes over the last axis. gamma and beta match its width. Each helper uses its own fixed
// seed, so the inputs are the same on every run.
std::vector<Param> layerNormOf(Shape shape) {
    const int64_t width = shape.back();
    return {param("x", randomFloats(std::move(shape), 61)), param("axes", ints({1}, {-1})),
            param("gamma", randomFloats({width}, 62)), param("beta", randomFloats({width}, 63)),
            param("epsilon", scalar(1e-5f))};
}

// The perm tensor's length is the rank, taken from the number of entries in perm.
std::vector<Param> transposeOf(Shape shape, std::vector<int32_t> perm) {
    const auto rank = static_cast<int64_t>(perm.size());
    return {param("x", randomFloats(std::move(shape), 64)), param("perm", ints({rank}, std::move(perm)))};
}

// x and y may have different shapes, so mul also exercises broadcasting.
std::vector<Param> productOf(Shape x, Shape y) {
    return {param("x", randomFloats(std::move(x), 65)), param("y", randomFloats(std::move(y), 66))};
}

class SplitKernelsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitKernelsTest, splitAcrossThePoolEqualsOneThread) {
    // The parameters are built once and passed to both runs, so the split run and the
    // single-thread run see the same inputs.
    const std::vector<Param> params = GetParam().params();
    const Tensor split = runOne(GetParam().op, params, DType::Float32);
    EXPECT_TRUE(sameBits(split, runOpOnOneThread(GetParam().op, params, DType::Float32).at(0)));
}

// Element counts straddle 8192. For layer_norm, 15, 16 and 17 rows of 512 give 7680, 8192 and
// 8704. For transpose, 8191, 2x4096 and 3x2731 give 8191, 8192 and 8193. For mul, 8191, 8192 and
// 8193. The conformer and odd shapes add uneven rows and broadcasting.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SplitKernelsTest,
    ::testing::Values(SplitCase{"layerNormBelowTwoSpans", "layer_norm", [] { return layerNormOf({15, 512}); }},
                      SplitCase{"layerNormTwoSpans", "layer_norm", [] { return layerNormOf({16, 512}); }},
                      SplitCase{"layerNormJustPastTwoSpans", "layer_norm", [] { return layerNormOf({17, 512}); }},
                      SplitCase{"layerNormConformer", "layer_norm", [] { return layerNormOf({1, 188, 512}); }},
                      SplitCase{"layerNormOddRows", "layer_norm", [] { return layerNormOf({61, 333}); }},
                      SplitCase{"transposeBelowSplit", "transpose", [] { return transposeOf({8191, 1, 1}, {1, 0, 2}); }},
                      SplitCase{"transposeAtSplit", "transpose", [] { return transposeOf({2, 4096}, {1, 0}); }},
                      SplitCase{"transposeJustPastSplit", "transpose", [] { return transposeOf({3, 2731}, {1, 0}); }},
                      SplitCase{"transposeConformerFrames", "transpose", [] { return transposeOf({188, 512}, {1, 0}); }},
                      SplitCase{"transposeConformerHeads", "transpose", [] { return transposeOf({188, 8, 64}, {1, 0, 2}); }},
                      SplitCase{"transposeOdd", "transpose", [] { return transposeOf({97, 3, 85}, {2, 0, 1}); }},
                      SplitCase{"mulBelowTwoSpans", "mul", [] { return productOf({8191}, {8191}); }},
                      SplitCase{"mulTwoSpans", "mul", [] { return productOf({8192}, {8192}); }},
                      SplitCase{"mulJustPastTwoSpans", "mul", [] { return productOf({8193}, {8193}); }},
                      SplitCase{"mulConformerBroadcast", "mul", [] { return productOf({188, 512}, {512}); }},
                      SplitCase{"mulOddBroadcast", "mul", [] { return productOf({97, 1, 131}, {3, 1}); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Declared fp16 outputs are rounded after each op, split across the pool when large.
class SplitRoundingTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(SplitRoundingTest, splitAcrossThePoolEqualsOneThread) {
    const Tensor values = randomFloats({GetParam()}, 67);
    // Two clones start from identical values. One is rounded as a whole span, the other inside a
    // single pool part.
    Tensor split = values.clone();
    Tensor oneThread = values.clone();
    roundToFloat16({split.f32(), static_cast<size_t>(split.count())});
    kernels::parallelFor(1, [&](int64_t) { roundToFloat16({oneThread.f32(), static_cast<size_t>(oneThread.count())}); });
    EXPECT_TRUE(sameBits(split, oneThread));
}

// 32767, 32768 and 32769 straddle 32768. 16383 sits below, 96256 is 188 x 512, and 100003 is a
// larger odd size.
INSTANTIATE_TEST_SUITE_P(Sizes, SplitRoundingTest, ::testing::Values(16383, 32767, 32768, 32769, 96256, 100003));

}  // namespace
}  // namespace sonalith::ml::kerneltest
