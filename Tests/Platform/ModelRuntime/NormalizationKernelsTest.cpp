/*
 * Checks the normalization and softmax kernels through the shared kernel test helpers.
 * Parameterized cases give an op name, its named parameters and an output worked out by hand, and
 * the error cases give the exact message expected for bad input. Larger tests run enough random
 * rows or planes to be split across the pool, and each result must equal, bit for bit, the same
 * row run alone or the formula evaluated directly. RowNormalizationTest compares the fast and
 * plain row loops against each other within a tolerance.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"
#include "Platform/ModelRuntime/Kernels/RowNormalization.hpp"

#include <cmath>
#include <limits>

namespace sonalith::ml::kerneltest {
namespace {

// markTested runs during static initialization; the bool only gives the call a place to run.
[[maybe_unused]] const bool tested =
    markTested({"layer_norm", "batch_norm", "instance_norm", "l2_norm", "local_response_norm", "softmax"});

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
// ln3 makes softmax produce exact quarters: exp(0) = 1 and exp(ln 3) = 3, giving 1/4 and 3/4.
const float ln3 = std::log(3.0f);
const float rootTwo = std::sqrt(2.0f);
// A pair one unit from its mean has variance 1. With epsilon 1e-5, which the cases without an
// epsilon parameter expect, each value normalizes to ±1/sqrt(1 + 1e-5).
const float unitWithEpsilon = 1.0f / std::sqrt(1.0f + 1e-5f);

// Row [1, 3] has mean 2 and variance 1. Row [2, 2] has no deviation, so it normalizes to 0 before
// gamma and beta are applied.
const Tensor square = floats({2, 2}, {1, 3, 2, 2});

// Builds the 1-D int32 tensor that the axes parameter takes. Negative entries count from the last
// axis, as axesOf({-1}) and the repeatedAxis error show.
Param axesOf(std::vector<int32_t> axes) {
    const int64_t count = static_cast<int64_t>(axes.size());
    return param("axes", ints({count}, std::move(axes)));
}

class NormalizationKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(NormalizationKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// In lastAxisWithGammaBeta, row [1, 3] becomes ±u with u = unitWithEpsilon. Gamma {2, 1} and beta
// {0, 10} turn that into -2u and 10 + u, while row [2, 2] becomes just beta. Over both axes the
// mean is 2 and the variance is (1 + 1 + 0 + 0) / 4 = 0.5, so 1 and 3 map to -√2 and √2. Along
// axis 0, columns [1, 2] and [3, 2] each normalize to ±1, and gamma {1, 2} doubles the second row.
INSTANTIATE_TEST_SUITE_P(
    LayerNorm, NormalizationKernelsTest,
    ::testing::Values(
        KernelCase{"lastAxisWithGammaBeta", "layer_norm",
                   {param("x", square), axesOf({-1}), param("gamma", floats({2}, {2, 1})),
                    param("beta", floats({2}, {0, 10}))},
                   {floats({2, 2}, {-2 * unitWithEpsilon, 10 + unitWithEpsilon, 0, 10})}},
        KernelCase{"everyAxis", "layer_norm", {param("x", square), axesOf({0, 1}), param("epsilon", scalar(0))},
                   {floats({2, 2}, {-rootTwo, rootTwo, 0, 0})}},
        KernelCase{"axesAbsentMeansAll", "layer_norm", {param("x", square), param("epsilon", scalar(0))},
                   {floats({2, 2}, {-rootTwo, rootTwo, 0, 0})}},
        KernelCase{"leadingAxisGammaAlongIt", "layer_norm",
                   {param("x", square), axesOf({0}), param("gamma", floats({2}, {1, 2})), param("epsilon", scalar(0))},
                   {floats({2, 2}, {-1, 1, 2, -2})}},
        KernelCase{"middleAndLastOfThree", "layer_norm",
                   {param("x", floats({2, 1, 2}, {1, 3, 10, 30})), axesOf({2, 1}), param("epsilon", scalar(0))},
                   {floats({2, 1, 2}, {-1, 1, -1, 1})}}),
    caseName<KernelCase>);

// The channel is axis 1. In batchNorm, channel 0 holds [1, 2] and (x - 1) / sqrt(4) * 2 gives [0,
// 1]; channel 1 holds [3, 4] and (x - 3) / 1 + 1 gives [1, 2]. l2_norm scales each batch item over
// its last three axes, so [3, 4] becomes [3, 4] / 5. local_response_norm divides by k + alpha /
// size times the sum of squares over a channel and the next one: 1 + 0.5 * (1 + 4) = 3.5, then 1 +
// 0.5 * (4 + 9) = 7.5, and 1 + 0.5 * 9 = 5.5 for the last channel.
INSTANTIATE_TEST_SUITE_P(
    ChannelNorms, NormalizationKernelsTest,
    ::testing::Values(
        KernelCase{"batchNorm", "batch_norm",
                   {param("x", floats({1, 2, 2}, {1, 2, 3, 4})), param("mean", floats({2}, {1, 3})),
                    param("variance", floats({2}, {4, 1})), param("gamma", floats({2}, {2, 1})),
                    param("beta", floats({2}, {0, 1})), param("epsilon", scalar(0))},
                   {floats({1, 2, 2}, {0, 1, 1, 2})}},
        KernelCase{"batchNormWithoutGammaBeta", "batch_norm",
                   {param("x", floats({2, 1, 1, 2}, {1, 2, 3, 5})), param("mean", floats({1}, {1})),
                    param("variance", floats({1}, {4})), param("epsilon", scalar(0))},
                   {floats({2, 1, 1, 2}, {0, 0.5f, 1, 2})}},
        KernelCase{"instanceNorm", "instance_norm",
                   {param("x", floats({1, 2, 2}, {1, 3, 5, 5})), param("gamma", floats({2}, {1, 2})),
                    param("beta", floats({2}, {0, 1}))},
                   {floats({1, 2, 2}, {-unitWithEpsilon, unitWithEpsilon, 1, 1})}},
        KernelCase{"l2NormLastThreeDims", "l2_norm",
                   {param("x", floats({2, 1, 1, 2}, {3, 4, 0, 5})), param("epsilon", scalar(0))},
                   {floats({2, 1, 1, 2}, {0.6f, 0.8f, 0, 1})}},
        KernelCase{"l2NormZeroStaysFinite", "l2_norm", {param("x", floats({1, 1, 2}, {0, 0}))},
                   {floats({1, 1, 2}, {0, 0})}},
        KernelCase{"localResponseNorm", "local_response_norm",
                   {param("x", floats({1, 3, 1}, {1, 2, 3})), param("size", scalarInt(2)), param("alpha", scalar(1)),
                    param("beta", scalar(1)), param("k", scalar(1))},
                   {floats({1, 3, 1}, {1 / 3.5f, 2 / 7.5f, 3 / 5.5f})}}),
    caseName<KernelCase>);

// Without an axis parameter, softmax runs along the last axis. In longRowWithMaskedLane each
// exp(log k) is k and the masked lane adds nothing, so the sum is 1 + 2 + 4 + 5 + 6 + 7 + 3 = 28.
// A fully masked row is expected to give NaN, and a single NaN spoils every value in its row.
INSTANTIATE_TEST_SUITE_P(
    Softmax, NormalizationKernelsTest,
    ::testing::Values(
        KernelCase{"lastAxis", "softmax", {param("x", floats({2, 2}, {0, ln3, 1, 1}))},
                   {floats({2, 2}, {0.25f, 0.75f, 0.5f, 0.5f})}},
        KernelCase{"firstAxis", "softmax", {param("x", floats({2, 2}, {0, 1, ln3, 1})), param("axis", scalarInt(0))},
                   {floats({2, 2}, {0.25f, 0.5f, 0.75f, 0.5f})}},
        KernelCase{"largeValuesStayFinite", "softmax", {param("x", floats({2}, {1000, 1000}))},
                   {floats({2}, {0.5f, 0.5f})}},
        KernelCase{"maskedPositionIsZero", "softmax", {param("x", floats({3}, {-inf, 0, 0}))},
                   {floats({3}, {0, 0.5f, 0.5f})}},
        KernelCase{"fullyMaskedRowIsNan", "softmax", {param("x", floats({2}, {-inf, -inf}))},
                   {floats({2}, {nan, nan})}},
        KernelCase{"longRowWithMaskedLane", "softmax",
                   {param("x", floats({8}, {0, std::log(2.0f), -inf, std::log(4.0f), std::log(5.0f), std::log(6.0f),
                                            std::log(7.0f), std::log(3.0f)}))},
                   {floats({8}, {1 / 28.0f, 2 / 28.0f, 0, 4 / 28.0f, 5 / 28.0f, 6 / 28.0f, 7 / 28.0f, 3 / 28.0f})},
                   17, 1e-6f},
        KernelCase{"nanSpoilsRow", "softmax", {param("x", floats({5}, {1, nan, 2, 3, 4}))},
                   {floats({5}, {nan, nan, nan, nan, nan})}}),
    caseName<KernelCase>);

class NormalizationErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NormalizationErrorTest, failsWithMessage) { expectError(GetParam()); }

const std::vector<DType> oneFloat{DType::Float32};

// Gamma must hold one value per normalized element, which is 2 for the last axis of square. Axes 1
// and -1 both name axis 1 of a rank-2 input. Each message names the op and its id, op_0.
INSTANTIATE_TEST_SUITE_P(
    Errors, NormalizationErrorTest,
    ::testing::Values(
        ErrorCase{"gammaCount", "layer_norm", {param("x", square), axesOf({-1}), param("gamma", floats({4}, {1, 1, 1, 1}))},
                  oneFloat, "op \"layer_norm\" (op_0): gamma must hold 2 values (got shape [4])"},
        ErrorCase{"repeatedAxis", "layer_norm", {param("x", square), axesOf({1, -1})}, oneFloat,
                  "op \"layer_norm\" (op_0): axes [1, -1] name axis 1 twice"},
        ErrorCase{"missingMean", "batch_norm", {param("x", square), param("variance", floats({2}, {1, 1}))}, oneFloat,
                  "op \"batch_norm\" (op_0): missing required parameter \"mean\""},
        ErrorCase{"instanceNormRank", "instance_norm", {param("x", square)}, oneFloat,
                  "op \"instance_norm\" (op_0): x must have rank 3 or more (got shape [2, 2])"},
        ErrorCase{"softmaxAxis", "softmax", {param("x", square), param("axis", scalarInt(2))}, oneFloat,
                  "op \"softmax\" (op_0): axis 2 is out of range for rank 2"},
        ErrorCase{"localResponseSize", "local_response_norm",
                  {param("x", floats({1, 1, 1}, {1})), param("size", scalarInt(0))}, oneFloat,
                  "op \"local_response_norm\" (op_0): size must be positive (got 0)"}),
    caseName<ErrorCase>);

// Many rows are split across the pool: each row comes out as it does alone.
TEST(NormalizationRowSpansTest, manyRowsMatchEachRowAlone) {
    // Layer norm runs over the last axis of 600 rows of width 100. Rows 0, 299 and 599 (the first,
    // a middle and the last) are then rerun alone.
    const Shape shape{1, 600, 100};
    const Tensor x = randomFloats(shape, 3);
    const Tensor gamma = randomFloats({100}, 4);
    const Tensor beta = randomFloats({100}, 5);
    const std::vector<Param> normParams{param("x", x), param("axes", ints({1}, {-1})), param("gamma", gamma),
                                        param("beta", beta), param("epsilon", scalar(1e-5f))};
    const Tensor normalized = runOne("layer_norm", normParams, DType::Float32);
    const Tensor softmax = runOne("softmax", {param("x", x), param("axis", scalarInt(-1))}, DType::Float32);
    for (const int64_t row : {int64_t{0}, int64_t{299}, int64_t{599}}) {
        // Row r occupies elements r * 100 to r * 100 + 99 of the dense input.
        std::vector<float> values(x.f32() + row * 100, x.f32() + (row + 1) * 100);
        const Tensor alone = floats({1, 1, 100}, values);
        const Tensor aloneNormalized = runOne("layer_norm",
                                              {param("x", alone), param("axes", ints({1}, {-1})), param("gamma", gamma),
                                               param("beta", beta), param("epsilon", scalar(1e-5f))},
                                              DType::Float32);
        const Tensor aloneSoftmax = runOne("softmax", {param("x", alone), param("axis", scalarInt(-1))}, DType::Float32);
        for (int64_t i = 0; i < 100; ++i) {
            // ASSERT_EQ demands identical bits, so splitting rows across the pool must not change
            // how any row's arithmetic rounds.
            ASSERT_EQ(normalized.f32()[row * 100 + i], aloneNormalized.f32()[i]) << row << " " << i;
            ASSERT_EQ(softmax.f32()[row * 100 + i], aloneSoftmax.f32()[i]) << row << " " << i;
        }
    }
}

// The vector loop against the plain one: row widths around the lane count, with and without
// gamma and beta, rows far from zero (where a sloppy variance loses digits), and rows holding
// inf or NaN.
struct RowCase {
    const char* name;
    int64_t rows;
    int64_t width;
    float offset;      // added to every value
    bool hasGamma;
    bool hasBeta;
    float special;     // written into the middle of the first row unless 0
};

class RowNormalizationTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowNormalizationTest, fastLoopMatchesPlainLoop) {
    const RowCase& c = GetParam();
    std::vector<float> x(static_cast<size_t>(c.rows * c.width));
    // The fixed seed 7 makes every case's inputs repeatable.
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    for (float& value : x) value = c.offset + uniform(engine);
    // The special value lands at index width / 2, which is inside the first row.
    if (c.special != 0.0f) x[static_cast<size_t>(c.width / 2)] = c.special;
    std::vector<float> gamma(static_cast<size_t>(c.width)), beta(static_cast<size_t>(c.width));
    for (float& value : gamma) value = uniform(engine);
    for (float& value : beta) value = uniform(engine);
    // An absent gamma or beta is passed to both loops as a null pointer.
    const kernels::RowScaling scaling{.epsilon = 1e-5f, .gamma = c.hasGamma ? gamma.data() : nullptr,
                                      .beta = c.hasBeta ? beta.data() : nullptr};
    // fast starts filled with -1, so any element the fast loop leaves unwritten shows up as a
    // mismatch rather than a chance zero.
    std::vector<float> plain(x.size()), fast(x.size(), -1.0f);
    kernels::normalizeRowsPlain(x.data(), c.rows, c.width, scaling, plain.data());
    kernels::normalizeRowsFast(x.data(), c.rows, c.width, scaling, fast.data());
    const Shape shape{c.rows, c.width};
    EXPECT_TRUE(tensorsMatch(floats(shape, fast), floats(shape, plain), 1e-6f));
}

// Widths 15, 16 and 17 sit around the width of the "lanes" case. Width 1 is the smallest row, and
// 1001 leaves an odd tail. farFromZero adds 1000 to every value.
INSTANTIATE_TEST_SUITE_P(
    Widths, RowNormalizationTest,
    ::testing::Values(RowCase{"one", 3, 1, 0, true, true, 0}, RowCase{"underLanes", 5, 15, 0, true, true, 0},
                      RowCase{"lanes", 4, 16, 0, false, false, 0}, RowCase{"overLanes", 4, 17, 0, true, false, 0},
                      RowCase{"conformer", 188, 512, 0, true, true, 0}, RowCase{"oddWide", 7, 1001, 0, false, true, 0},
                      RowCase{"farFromZero", 9, 512, 1000.0f, true, true, 0}, RowCase{"infinite", 2, 64, 0, true, true, inf},
                      RowCase{"notANumber", 2, 100, 0, true, true, nan}),
    [](const auto& info) { return std::string(info.param.name); });

// Batch norm over enough planes to be split across the pool: each element is
// (x - mean) * gamma / sqrt(variance + epsilon) + beta of its channel.
TEST(BatchNormPlanesTest, largeBatchMatchesTheFormula) {
    // Axis 1 holds the 257 channels; each of the 3 batch items has 257 planes of 67 elements.
    const Shape shape{3, 257, 67};
    const Tensor value = randomFloats(shape, 8);
    const Tensor mean = randomFloats({257}, 9);
    Tensor variance = randomFloats({257}, 10);
    // Each variance becomes at least 0.5, so the square root stays real and the scale stays
    // finite.
    for (int64_t c = 0; c < 257; ++c) variance.f32()[c] = std::fabs(variance.f32()[c]) + 0.5f;
    const Tensor gamma = randomFloats({257}, 11);
    const Tensor beta = randomFloats({257}, 12);
    const Tensor out = runOne("batch_norm",
                              {param("x", value), param("mean", mean), param("variance", variance), param("gamma", gamma),
                               param("beta", beta), param("epsilon", scalar(1e-3f))},
                              DType::Float32);
    ASSERT_EQ(out.shape(), shape);
    for (int64_t n = 0; n < 3; ++n) {
        for (int64_t c = 0; c < 257; ++c) {
            // The expected value computes the scale first and then (x - mean) * scale + beta.
            // ASSERT_EQ compares bits, so the kernel must round in the same order.
            const float scale = gamma.f32()[c] / std::sqrt(variance.f32()[c] + 1e-3f);
            for (int64_t i = 0; i < 67; ++i) {
                // Dense offset of element [n, c, i] in the [3, 257, 67] layout.
                const int64_t at = (n * 257 + c) * 67 + i;
                ASSERT_EQ(out.f32()[at], (value.f32()[at] - mean.f32()[c]) * scale + beta.f32()[c]) << n << " " << c << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
