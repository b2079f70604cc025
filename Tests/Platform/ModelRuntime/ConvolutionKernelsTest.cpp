/*
 * Checks the conv and conv_transpose kernels three ways: small cases whose outputs were worked by
 * hand, error cases that must fail with an exact message, and random geometries on which the fast
 * and plain loops must agree. Hand cases build their parameter lists through convParams from a
 * ConvArgs, so each case states only the options it changes. The rest fall back to valid padding
 * and one group. The hand cases treat conv as cross-correlation: the weight slides over x
 * unflipped, as valid1d shows with 1·1 + 2·0 + 3·(−1) = −2.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"
#include "Platform/ModelRuntime/Kernels/ConvolutionKernels.hpp"

#include <random>

namespace sonalith::ml::kerneltest {
namespace {

// The call runs during static initialization; its result is kept in a constant that nothing reads.
[[maybe_unused]] const bool tested = markTested({"conv", "conv_transpose"});

using kernels::ConvGeometry;
using kernels::WindowAxis;

// Wraps an integer list as a rank-1 int tensor whose length is the list's size, the form in which
// pad, strides, dilations and output_shape are passed.
Param ints64(const char* name, std::vector<int32_t> values) {
    const int64_t size = static_cast<int64_t>(values.size());
    return param(name, ints({size}, std::move(values)));
}

// An empty vector leaves that parameter out of the op entirely rather than passing it empty, while
// padType and groups are always passed.
struct ConvArgs {
    std::string padType = "valid";
    std::vector<int32_t> pad{};
    std::vector<int32_t> strides{};
    std::vector<int32_t> dilations{};
    int32_t groups = 1;
    std::vector<int32_t> outputShape{};
};

// Always passes x, weight, pad_type and groups, then pad, strides, dilations, output_shape and
// bias only when set. bias comes through a pointer so that cases without one pass no bias
// parameter at all.
std::vector<Param> convParams(Tensor x, Tensor weight, const ConvArgs& args, const Tensor* bias = nullptr) {
    std::vector<Param> params{param("x", std::move(x)), param("weight", std::move(weight)),
                              param("pad_type", text(args.padType)), param("groups", scalarInt(args.groups))};
    if (!args.pad.empty()) params.push_back(ints64("pad", args.pad));
    if (!args.strides.empty()) params.push_back(ints64("strides", args.strides));
    if (!args.dilations.empty()) params.push_back(ints64("dilations", args.dilations));
    if (!args.outputShape.empty()) params.push_back(ints64("output_shape", args.outputShape));
    if (bias != nullptr) params.push_back(param("bias", *bias));
    return params;
}

// Tensors are laid out [batch, channels, spatial...]; twoChannels holds channel 0 = {1, 2, 3} and
// channel 1 = {4, 5, 6}.
const Tensor ramp5 = floats({1, 1, 5}, {1, 2, 3, 4, 5});
const Tensor ramp4 = floats({1, 1, 4}, {1, 2, 3, 4});
const Tensor grid3x3 = floats({1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
const Tensor twoChannels = floats({1, 2, 3}, {1, 2, 3, 4, 5, 6});
const Tensor bias0And10 = floats({2}, {0, 10});
const Tensor biasHalf = floats({1}, {0.5f});

class ConvolutionKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ConvolutionKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// With same padding the output keeps ceil(input / stride) values and an odd total pad goes to the
// end (same) or the start (same_lower): ramp4 with {1, 1} gives 3, 5, 7, 4+0 or 0+1, 3, 5, 7.
// sameStrideTwo pads ramp5 by one on each side, so windows [0,1,2], [2,3,4], [4,5,0] sum to 3, 9,
// 9. In groupsWithBias each output channel sees only its own input channel: {1,2,3} with {1,1}
// gives 3, 5, and {4,5,6} with {1,−1} gives −1, −1, plus bias 10.
INSTANTIATE_TEST_SUITE_P(
    Conv, ConvolutionKernelsTest,
    ::testing::Values(
        KernelCase{"valid1d", "conv", convParams(ramp5, floats({1, 1, 3}, {1, 0, -1}), {}),
                   {floats({1, 1, 3}, {-2, -2, -2})}},
        KernelCase{"sameEvenKernelPadsAtEnd", "conv", convParams(ramp4, floats({1, 1, 2}, {1, 1}), {.padType = "same"}),
                   {floats({1, 1, 4}, {3, 5, 7, 4})}},
        KernelCase{"sameLowerPadsAtStart", "conv",
                   convParams(ramp4, floats({1, 1, 2}, {1, 1}), {.padType = "same_lower"}),
                   {floats({1, 1, 4}, {1, 3, 5, 7})}},
        KernelCase{"sameStrideTwo", "conv",
                   convParams(ramp5, floats({1, 1, 3}, {1, 1, 1}), {.padType = "same", .strides = {2}}),
                   {floats({1, 1, 3}, {3, 9, 9})}},
        KernelCase{"dilation", "conv", convParams(ramp5, floats({1, 1, 2}, {1, 2}), {.dilations = {2}}),
                   {floats({1, 1, 3}, {7, 10, 13})}},
        KernelCase{"customPad", "conv",
                   convParams(floats({1, 1, 3}, {1, 2, 3}), floats({1, 1, 2}, {1, 1}), {.padType = "custom", .pad = {2, 1}}),
                   {floats({1, 1, 5}, {0, 1, 3, 5, 3})}},
        KernelCase{"groupsWithBias", "conv",
                   convParams(twoChannels, floats({2, 1, 2}, {1, 1, 1, -1}), {.groups = 2}, &bias0And10),
                   {floats({1, 2, 2}, {3, 5, 9, 9})}},
        KernelCase{"depthwiseMultiplier", "conv",
                   convParams(twoChannels, floats({4, 1, 1}, {1, 2, 3, 4}), {.groups = 2}),
                   {floats({1, 4, 3}, {1, 2, 3, 2, 4, 6, 12, 15, 18, 16, 20, 24})}},
        KernelCase{"channelsSummed", "conv", convParams(twoChannels, floats({1, 2, 1}, {1, 10}), {}),
                   {floats({1, 1, 3}, {41, 52, 63})}},
        KernelCase{"valid2d", "conv", convParams(grid3x3, floats({1, 1, 2, 2}, {1, 0, 0, 1}), {}),
                   {floats({1, 1, 2, 2}, {6, 8, 12, 14})}},
        KernelCase{"same2dEvenKernel", "conv",
                   convParams(grid3x3, floats({1, 1, 2, 2}, {1, 0, 0, 1}), {.padType = "same"}),
                   {floats({1, 1, 3, 3}, {6, 8, 3, 12, 14, 6, 7, 8, 9})}},
        KernelCase{"stride2d", "conv",
                   convParams(grid3x3, floats({1, 1, 1, 1}, {2}), {.strides = {2, 2}}),
                   {floats({1, 1, 2, 2}, {2, 6, 14, 18})}}),
    caseName<KernelCase>);

// A transposed conv scatters each input value times the kernel into the output, stride apart,
// filling (input − 1) · stride + dilated kernel span positions: {1, 2} with {1, 1, 1} and stride 2
// gives 1, 1, 1+2, 2, 2. Custom pad crops that result from both ends. Same keeps input · stride =
// 4 values by dropping the last. output_shape = 6 adds a position no input reaches, which holds
// only the bias 0.5. The weight here is [Cin, Cout/groups, ...].
INSTANTIATE_TEST_SUITE_P(
    ConvTranspose, ConvolutionKernelsTest,
    ::testing::Values(
        KernelCase{"valid", "conv_transpose",
                   convParams(floats({1, 1, 2}, {1, 2}), floats({1, 1, 3}, {1, 1, 1}), {.strides = {2}}),
                   {floats({1, 1, 5}, {1, 1, 3, 2, 2})}},
        KernelCase{"customPadCrops", "conv_transpose",
                   convParams(floats({1, 1, 2}, {1, 2}), floats({1, 1, 3}, {1, 1, 1}),
                              {.padType = "custom", .pad = {1, 1}, .strides = {2}}),
                   {floats({1, 1, 3}, {1, 3, 2})}},
        KernelCase{"sameKeepsInputTimesStride", "conv_transpose",
                   convParams(floats({1, 1, 2}, {1, 2}), floats({1, 1, 3}, {1, 1, 1}),
                              {.padType = "same", .strides = {2}}),
                   {floats({1, 1, 4}, {1, 1, 3, 2})}},
        KernelCase{"outputShapeExtendsWithBias", "conv_transpose",
                   convParams(floats({1, 1, 2}, {1, 2}), floats({1, 1, 3}, {1, 1, 1}),
                              {.strides = {2}, .outputShape = {1, 1, 6}}, &biasHalf),
                   {floats({1, 1, 6}, {1.5f, 1.5f, 3.5f, 2.5f, 2.5f, 0.5f})}},
        KernelCase{"groups", "conv_transpose",
                   convParams(floats({1, 2, 2}, {1, 2, 3, 4}), floats({2, 1, 2}, {1, 1, 1, -1}), {.groups = 2}),
                   {floats({1, 2, 3}, {1, 3, 2, 3, 1, -4})}},
        KernelCase{"dilation", "conv_transpose",
                   convParams(floats({1, 1, 2}, {1, 2}), floats({1, 1, 2}, {1, 10}), {.dilations = {2}}),
                   {floats({1, 1, 4}, {1, 2, 10, 20})}},
        KernelCase{"upsample2d", "conv_transpose",
                   convParams(floats({1, 1, 2, 2}, {1, 2, 3, 4}), floats({1, 1, 2, 2}, {1, 1, 1, 1}),
                              {.strides = {2, 2}}),
                   {floats({1, 1, 4, 4}, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4})}}),
    caseName<KernelCase>);

// Each ErrorCase gives the op, its parameters, the declared output types and the exact message;
// every message shown carries the op's name and the id op_0.
class ConvolutionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConvolutionErrorTest, failsWithMessage) { expectError(GetParam()); }

// A single float32 output declaration, shared by the error cases and the rank test.
const std::vector<DType> oneFloat{DType::Float32};

// In transposeCropsEverything, a one-value input with a two-tap kernel yields (1 − 1) · 1 + 2 = 2
// positions, and custom pad {1, 1} crops both, leaving 0. The conv_transpose weight check takes
// Cin from x, so a weight whose first dimension is 1 fails against two input channels.
INSTANTIATE_TEST_SUITE_P(
    Errors, ConvolutionErrorTest,
    ::testing::Values(
        ErrorCase{"channelMismatch", "conv", convParams(twoChannels, floats({1, 3, 1}, {1, 2, 3}), {}), oneFloat,
                  "op \"conv\" (op_0): weight [1, 3, 1] expects 3 input channels per group (x has 2 channels, groups = 1)"},
        ErrorCase{"groupsDoNotDivide", "conv", convParams(twoChannels, floats({3, 1, 1}, {1, 2, 3}), {.groups = 2}),
                  oneFloat, "op \"conv\" (op_0): output channels (3) are not divisible by groups (2)"},
        ErrorCase{"kernelLargerThanInput", "conv", convParams(ramp4, floats({1, 1, 5}, {1, 1, 1, 1, 1}), {}),
                  oneFloat, "op \"conv\" (op_0): the window (5) is larger than the padded input (4) on spatial axis 0"},
        ErrorCase{"strideCount", "conv", convParams(ramp4, floats({1, 1, 2}, {1, 1}), {.strides = {1, 1}}), oneFloat,
                  "op \"conv\" (op_0): strides must have 1 entries (got 2)"},
        ErrorCase{"negativePad", "conv",
                  convParams(ramp4, floats({1, 1, 2}, {1, 1}), {.padType = "custom", .pad = {-1, 0}}), oneFloat,
                  "op \"conv\" (op_0): pad must not be negative (got [-1, 0])"},
        ErrorCase{"unknownPadType", "conv", convParams(ramp4, floats({1, 1, 2}, {1, 1}), {.padType = "full"}),
                  oneFloat, "op \"conv\" (op_0): pad_type \"full\" is not one of valid, same, same_lower, custom"},
        ErrorCase{"rankMismatch", "conv", convParams(ramp4, floats({1, 1, 1, 2}, {1, 1}), {}), oneFloat,
                  "op \"conv\" (op_0): weight [1, 1, 1, 2] must have the rank of x [1, 1, 4]"},
        ErrorCase{"transposeWeightChannels", "conv_transpose", convParams(twoChannels, floats({1, 1, 2}, {1, 1}), {}),
                  oneFloat, "op \"conv_transpose\" (op_0): weight [1, 1, 2] must be [Cin, Cout/groups, ...] with Cin = 2"},
        ErrorCase{"transposeOutputShapeLength", "conv_transpose",
                  convParams(ramp4, floats({1, 1, 2}, {1, 1}), {.outputShape = {1, 5}}), oneFloat,
                  "op \"conv_transpose\" (op_0): output_shape [1, 5] must list 1 spatial sizes or the full output "
                  "shape"},
        ErrorCase{"transposeCropsEverything", "conv_transpose",
                  convParams(floats({1, 1, 1}, {1}), floats({1, 1, 2}, {1, 1}), {.padType = "custom", .pad = {1, 1}}),
                  oneFloat, "op \"conv_transpose\" (op_0): the output size on spatial axis 0 would be 0"}),
    caseName<ErrorCase>);

// A rank-5 input (three spatial axes) must raise ModelError with kind unsupported and the exact
// message; reaching FAIL means runOp returned without throwing.
TEST(ConvolutionRankTest, threeSpatialDimsAreUnsupported) {
    try {
        runOp("conv", convParams(floats({1, 1, 1, 1, 1}, {1}), floats({1, 1, 1, 1, 1}, {1}), {}), oneFloat);
        FAIL() << "expected a ModelError";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.kind, ModelError::Kind::unsupported);
        EXPECT_STREQ(error.what(),
                     "op \"conv\" (op_0): only 1-D and 2-D convolutions are supported (x has shape [1, 1, 1, 1, 1])");
    }
}

// The fast loops (depthwise taps, im2col + sgemm, sgemm + col2im, chunked columns) against the
// plain ones on random data. Inputs lie in [-1, 1]; sums run over at most a few hundred terms,
// so 1e-4 bounds the float rounding differences.
std::vector<float> randomValues(int64_t count, unsigned seed) {
    // Fixed seeds make every run draw the same values, so a failure reproduces.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& value : values) value = uniform(engine);
    return values;
}

// padEnd is fixed at 0, and the output length is passed as given rather than derived from the
// other values, so each case states it directly.
WindowAxis axis(int64_t input, int64_t kernel, int64_t stride, int64_t dilation, int64_t padBegin, int64_t output) {
    return WindowAxis{.input = input, .kernel = kernel, .stride = stride, .dilation = dilation, .padBegin = padBegin,
                      .padEnd = 0, .output = output};
}

// name becomes the test's parameter name, returned as is by the INSTANTIATE lambdas.
struct GeometryCase {
    const char* name;
    ConvGeometry geometry;
};

// The weight count follows each direction's layout: [Cout, Cin/groups, kernel] for conv and [Cin,
// Cout/groups, kernel] for conv_transpose. x, weight and bias get different seeds so they do not
// share values.
void expectFastMatchesPlain(const ConvGeometry& g, bool isTransposed) {
    const int64_t weightCount = isTransposed ? g.inChannels * g.outChannelsPerGroup() * g.kernelArea()
                                             : g.outChannels * g.inChannelsPerGroup() * g.kernelArea();
    const std::vector<float> x = randomValues(g.batch * g.inChannels * g.inputArea(), 1);
    const std::vector<float> weight = randomValues(weightCount, 2);
    const std::vector<float> bias = randomValues(g.outChannels, 3);
    const size_t outCount = static_cast<size_t>(g.batch * g.outChannels * g.outputArea());
    // Both buffers start at the same −7 sentinel, so an element that one loop writes and the other
    // skips shows up as a mismatch.
    std::vector<float> fast(outCount, -7.0f), plain(outCount, -7.0f);
    if (isTransposed) {
        kernels::convolveTransposedFast(g, x.data(), weight.data(), bias.data(), fast.data());
        kernels::convolveTransposedPlain(g, x.data(), weight.data(), bias.data(), plain.data());
    } else {
        kernels::convolveFast(g, x.data(), weight.data(), bias.data(), fast.data());
        kernels::convolvePlain(g, x.data(), weight.data(), bias.data(), plain.data());
    }
    // ASSERT stops at the first differing element, so a broken path reports one index instead of
    // thousands.
    for (size_t i = 0; i < outCount; ++i) ASSERT_NEAR(fast[i], plain[i], 1e-4f) << "element " << i;
}

class ConvFastPathTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ConvFastPathTest, matchesPlainLoop) { expectFastMatchesPlain(GetParam().geometry, false); }

// 1-D geometries pass {} for the first axis and describe only the second. spectrogramBases, for
// one, yields (400 − 64) / 16 + 1 = 22 outputs.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ConvFastPathTest,
    ::testing::Values(
        GeometryCase{"depthwiseConformer1d", {1, 8, 8, 8, {}, axis(37, 31, 1, 1, 15, 37)}},
        GeometryCase{"depthwiseStridedDilated", {2, 4, 8, 4, {}, axis(40, 5, 3, 2, 4, 14)}},
        GeometryCase{"groupedStridedDilated1d", {1, 4, 6, 2, {}, axis(29, 4, 3, 2, 2, 10)}},
        GeometryCase{"strided2d", {2, 3, 5, 1, axis(9, 3, 2, 1, 1, 5), axis(11, 2, 1, 2, 1, 11)}},
        GeometryCase{"pointwise2d", {2, 6, 4, 1, axis(5, 1, 1, 1, 0, 5), axis(7, 1, 1, 1, 0, 7)}},
        GeometryCase{"depthwise2d", {1, 3, 6, 3, axis(8, 3, 2, 1, 1, 4), axis(9, 3, 2, 1, 1, 5)}},
        GeometryCase{"spectrogramBases", {1, 1, 10, 1, {}, axis(400, 64, 16, 1, 0, 22)}},
        GeometryCase{"chunkedColumns", {1, 64, 4, 1, axis(50, 3, 1, 1, 1, 50), axis(50, 3, 1, 1, 1, 50)}},
        // Enough column values for the pool to fill them: strided, padded and dilated rows.
        GeometryCase{"poolFilledStrided2d", {2, 32, 3, 1, axis(40, 3, 2, 1, 1, 20), axis(121, 3, 2, 2, 2, 61)}},
        GeometryCase{"poolFilled1d", {1, 40, 3, 1, {}, axis(2000, 5, 1, 1, 2, 2000)}},
        // Enough output planes for the pool to split them: two batches, and a channel multiplier.
        GeometryCase{"poolSplitDepthwise1d", {2, 300, 300, 300, {}, axis(188, 9, 1, 1, 4, 188)}},
        GeometryCase{"poolSplitDepthwiseMultiplier", {1, 61, 122, 61, {}, axis(301, 7, 2, 1, 3, 151)}},
        // A subsampling stem's strided 2-D depthwise layer, a conformer's 1-D one, two batch rows.
        GeometryCase{"poolSplitDepthwiseStem2d", {1, 64, 64, 64, axis(60, 3, 2, 1, 1, 30), axis(33, 3, 2, 1, 1, 17)}},
        GeometryCase{"poolSplitDepthwiseConformer1d", {1, 256, 256, 256, {}, axis(188, 9, 1, 1, 4, 188)}},
        GeometryCase{"poolSplitDepthwiseTwoRows", {2, 48, 96, 48, {}, axis(300, 9, 1, 1, 4, 300)}}),
    [](const auto& info) { return std::string(info.param.name); });

class ConvTransposeFastPathTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ConvTransposeFastPathTest, matchesPlainLoop) { expectFastMatchesPlain(GetParam().geometry, true); }

// vocoderUpsample1d scatters to (20 − 1) · 8 + 16 = 168 positions and keeps 160.
// outputBeyondScatter reaches only (6 − 1) · 2 + 3 = 13 of its 17 outputs, so the last four
// receive no scattered term. chunkedInput fills (9000 − 1) + 16 = 9015.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ConvTransposeFastPathTest,
    ::testing::Values(GeometryCase{"vocoderUpsample1d", {1, 6, 4, 1, {}, axis(20, 16, 8, 1, 4, 160)}},
                      GeometryCase{"groupedDilated2d", {2, 4, 6, 2, axis(5, 3, 2, 2, 1, 10), axis(4, 2, 2, 1, 0, 9)}},
                      GeometryCase{"outputBeyondScatter", {1, 2, 3, 1, {}, axis(6, 3, 2, 1, 0, 17)}},
                      GeometryCase{"chunkedInput", {1, 2, 8, 1, {}, axis(9000, 16, 1, 1, 0, 9015)}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::ml::kerneltest
