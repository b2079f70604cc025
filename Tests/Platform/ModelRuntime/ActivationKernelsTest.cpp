/*
 * Checks the activation kernels through the shared kernel test helpers. A table compares
 * hand-computed outputs per op, including default parameters, the gelu modes, and per-channel
 * alpha and beta along dimension 1. Separate tests check that the fast paths agree with plain
 * scalar formulas: banded mapping of large tensors, leaky_relu's sum of two terms, and the
 * four-lane exponential behind sigmoid and silu. Error cases expect messages that name the op and
 * the rule it broke.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace sonalith::ml::kerneltest {
namespace {

// The value is kept only so that markTested runs during static initialization with this file's op
// names.
[[maybe_unused]] const bool tested =
    markTested({"relu", "relu6", "sigmoid", "silu", "gelu", "softplus", "softsign", "elu", "leaky_relu",
                "thresholded_relu", "clamped_relu", "linear_activation", "scaled_tanh", "sigmoid_hard", "prelu",
                "softplus_parametric"});

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Puts the input "x" first, before any other parameters the case passes.
std::vector<Param> x(Tensor value, std::vector<Param> more = {}) {
    more.insert(more.begin(), param("x", std::move(value)));
    return more;
}

class ActivationKernelsTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(ActivationKernelsTest, matchesHandComputedValues) { expectCase(GetParam()); }

// Worked values: sigmoid(-100) ≈ e^-100 = 3.72e-44, a subnormal float; elu with alpha 2 at -1 is
// 2(e^-1 - 1) = -1.2642; sigmoid_hard at 1 is 0.2·1 + 0.5 = 0.7; scaled_tanh is 2·tanh(0.5·2) =
// 1.5232; prelu uses alpha 0.1 for channel 0 (-1 → -0.1) and 0.5 for channel 1 (-3 → -1.5);
// softplus_parametric gives 2·log 2 = 1.3863 and log(1 + e²) = 2.1269.
INSTANTIATE_TEST_SUITE_P(
    Values, ActivationKernelsTest,
    ::testing::Values(
        KernelCase{"relu", "relu", x(floats({4}, {-1, 0, 2, nan})), {floats({4}, {0, 0, 2, nan})}},
        KernelCase{"relu6", "relu6", x(floats({3}, {-1, 3, 7})), {floats({3}, {0, 3, 6})}},
        KernelCase{"sigmoidStableAtExtremes", "sigmoid", x(floats({5}, {0, 2, -2, -100, 100})),
                   {floats({5}, {0.5f, 0.88079708f, 0.11920292f, 3.7200760e-44f, 1})}},
        KernelCase{"silu", "silu", x(floats({2}, {1, -1})), {floats({2}, {0.73105858f, -0.26894142f})}},
        KernelCase{"geluExactByDefault", "gelu", x(floats({3}, {1, -1, 0})),
                   {floats({3}, {0.84134475f, -0.15865525f, 0})}},
        KernelCase{"geluTanh", "gelu", x(floats({1}, {1}), {param("mode", text("TANH_APPROXIMATION"))}),
                   {floats({1}, {0.84119199f})}},
        KernelCase{"geluSigmoid", "gelu", x(floats({1}, {1}), {param("mode", text("SIGMOID_APPROXIMATION"))}),
                   {floats({1}, {0.84579577f})}},
        KernelCase{"softplusStable", "softplus", x(floats({3}, {0, 100, -100})),
                   {floats({3}, {0.69314718f, 100, 3.7200760e-44f})}},
        KernelCase{"softsign", "softsign", x(floats({2}, {1, -3})), {floats({2}, {0.5f, -0.75f})}},
        KernelCase{"eluDefaultAlpha", "elu", x(floats({2}, {-1, 2})), {floats({2}, {-0.63212056f, 2})}},
        KernelCase{"eluAlpha", "elu", x(floats({1}, {-1}), {param("alpha", scalar(2))}), {floats({1}, {-1.26424112f})}},
        KernelCase{"leakyReluDefaultAlpha", "leaky_relu", x(floats({2}, {-1, 2})), {floats({2}, {-0.01f, 2})}},
        KernelCase{"thresholdedRelu", "thresholded_relu", x(floats({3}, {0.5f, 1, 2})), {floats({3}, {0, 1, 2})}},
        KernelCase{"clampedRelu", "clamped_relu",
                   x(floats({3}, {-2, 0.5f, 3}), {param("alpha", scalar(0.1f)), param("beta", scalar(1))}),
                   {floats({3}, {-0.2f, 0.5f, 1})}},
        KernelCase{"linearActivation", "linear_activation",
                   x(floats({2}, {1, -1}), {param("alpha", scalar(2)), param("beta", scalar(1))}),
                   {floats({2}, {3, -1})}},
        KernelCase{"linearActivationDefaultBeta", "linear_activation",
                   x(floats({2}, {1, -1}), {param("alpha", scalar(2))}), {floats({2}, {2, -2})}},
        KernelCase{"scaledTanh", "scaled_tanh",
                   x(floats({1}, {2}), {param("alpha", scalar(2)), param("beta", scalar(0.5f))}),
                   {floats({1}, {1.52318831f})}},
        KernelCase{"sigmoidHardDefaults", "sigmoid_hard", x(floats({4}, {0, 5, -5, 1})),
                   {floats({4}, {0.5f, 1, 0, 0.7f})}},
        KernelCase{"preluPerChannel", "prelu",
                   x(floats({1, 2, 2}, {-1, 2, -3, 4}), {param("alpha", floats({2}, {0.1f, 0.5f}))}),
                   {floats({1, 2, 2}, {-0.1f, 2, -1.5f, 4})}},
        KernelCase{"softplusParametricPerChannel", "softplus_parametric",
                   x(floats({1, 2, 1}, {0, 1}),
                     {param("alpha", floats({2}, {2, 1})), param("beta", floats({2}, {1, 2}))}),
                   {floats({1, 2, 1}, {1.38629436f, 2.12692801f})}}),
    caseName<KernelCase>);

// Large tensors are mapped by the pool in bands; every value must still be the one-value result.
TEST(ActivationFastPathTest, largeTensorsMapEveryValue) {
    // 2^18+7 is odd, so the count does not split evenly into any power-of-two band or lane group
    // and a tail is left over.
    const int64_t count = (int64_t{1} << 18) + 7;
    std::vector<float> values(static_cast<size_t>(count));
    // i%19 - 9.5 runs from -9.5 to 8.5 and never hits zero, mixing signs across every band.
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(i % 19) - 9.5f;
    values.back() = nan;
    const Tensor relu = runOne("relu", x(floats({count}, values)), DType::Float32);
    // The same values in a rank-2 shape.
    const Tensor leaky = runOne("leaky_relu", x(floats({1, count}, values)), DType::Float32);
    // The last value is NaN and is checked on its own below, since NaN never compares equal.
    for (int64_t i = 0; i + 1 < count; ++i) {
        const float v = values[static_cast<size_t>(i)];
        ASSERT_EQ(relu.f32()[i], std::max(v, 0.0f)) << i;
        ASSERT_EQ(leaky.f32()[i], v > 0 ? v : 0.01f * v) << i;
    }
    EXPECT_TRUE(std::isnan(relu.f32()[count - 1]));
}

// leaky_relu adds its two terms instead of testing the sign; each value keeps the bits of the
// sign test's result, signed zeros and infinities included, NaN staying NaN.
TEST(ActivationFastPathTest, leakyReluMatchesTheSignTestBitForBit) {
    // Signed zeros, subnormals, infinities and values near the float maximum, where a sum of two
    // terms could differ from the sign test in sign or overflow.
    std::vector<float> values{0.0f, -0.0f, 1e-40f, -1e-40f, 1e-30f, -1e-30f, 3.5f, -3.5f, inf, -inf, 3e38f, -3e38f};
    for (int i = -300; i <= 300; ++i) values.push_back(static_cast<float>(i) * 0.37f);
    const Shape shape{static_cast<int64_t>(values.size())};
    // alpha 0 makes -inf·0 a NaN, which is the expected value here too; alpha 1 makes both
    // branches give v.
    for (const float alpha : {0.01f, 0.2f, 0.0f, 1.0f}) {
        const Tensor leaky = runOne("leaky_relu", x(floats(shape, values), {param("alpha", scalar(alpha))}), DType::Float32);
        for (size_t i = 0; i < values.size(); ++i) {
            const float v = values[i];
            const float expected = v >= 0.0f ? v : alpha * v;
            // NaN compares unequal to itself, so it is checked with isnan instead.
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(leaky.f32()[i])) << v << " alpha " << alpha;
                continue;
            }
            EXPECT_EQ(leaky.f32()[i], expected) << v << " alpha " << alpha;
            // EXPECT_EQ treats 0.0 and -0.0 as equal; the sign-bit check tells them apart, e.g. v
            // = -0.0 must give -0.0.
            EXPECT_EQ(std::signbit(leaky.f32()[i]), std::signbit(expected)) << v << " alpha " << alpha;
        }
    }
    const Tensor leakyNan = runOne("leaky_relu", x(floats({1}, {nan})), DType::Float32);
    EXPECT_TRUE(std::isnan(leakyNan.f32()[0]));
}

// sigmoid and silu run on a four-lane exponential; they must stay within 4 ulp (relative 5e-7)
// of the plain std::exp form, and flush only results under 1.2e-38 to zero.
TEST(ActivationFastPathTest, sigmoidAndSiluMatchPlainLoop) {
    std::vector<float> values;
    // 4001 steps of 0.05 cover [-100, 100].
    for (int i = -2000; i <= 2000; ++i) values.push_back(static_cast<float>(i) * 0.05f);  // [-100, 100]
    for (float special : {0.0f, -0.0f, 1e-30f, -1e-30f, inf, -inf}) values.push_back(special);
    // Splitting on the sign keeps exp from overflowing: at -100 this takes e^-100/(1+e^-100)
    // instead of 1/(1+e^100).
    const auto plainSigmoid = [](float v) {
        if (v >= 0.0f) return 1.0f / (1.0f + std::exp(-v));
        const float e = std::exp(v);
        return e / (1.0f + e);
    };
    const Shape shape{static_cast<int64_t>(values.size())};
    const Tensor sigmoid = runOne("sigmoid", x(floats(shape, values)), DType::Float32);
    const Tensor silu = runOne("silu", x(floats(shape, values)), DType::Float32);
    for (size_t i = 0; i < values.size(); ++i) {
        const float expected = plainSigmoid(values[i]);
        // The relative part allows 4 ulp; the absolute 1.2e-38 lets results below the normal float
        // range, such as sigmoid(-100) = 3.7e-44, come back as zero.
        const float tolerance = 5e-7f * std::fabs(expected) + 1.2e-38f;
        EXPECT_NEAR(sigmoid.f32()[i], expected, tolerance) << "sigmoid(" << values[i] << ")";
        if (std::isinf(values[i])) {
            // inf · 1 = inf; -inf · 0 is NaN, as the plain form gives.
            const float plain = values[i] * expected;
            EXPECT_TRUE(silu.f32()[i] == plain || (std::isnan(plain) && std::isnan(silu.f32()[i])))
                << "silu(" << values[i] << ")";
        } else {
            // silu is v·sigmoid(v), so its tolerance scales with |v|.
            EXPECT_NEAR(silu.f32()[i], values[i] * expected, std::fabs(values[i]) * tolerance) << "silu(" << values[i] << ")";
        }
    }
    // NaN in the first and fifth of five values, so one falls in the first group of four and one
    // beyond it.
    const Tensor nanOut = runOne("sigmoid", x(floats({5}, {nan, 1, 2, 3, nan})), DType::Float32);
    EXPECT_TRUE(std::isnan(nanOut.f32()[0]) && std::isnan(nanOut.f32()[4]));
}

class ActivationErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ActivationErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// preluAlphaPerChannel gives 2 alpha values for 3 channels in dimension 1; preluNeedsChannels
// gives a rank-1 x, which has no channel dimension.
INSTANTIATE_TEST_SUITE_P(
    Errors, ActivationErrorTest,
    ::testing::Values(
        ErrorCase{"intInput", "relu", x(ints({1}, {1})), {DType::Int32}, "op \"relu\" (op_0): x must be float (got int32)"},
        ErrorCase{"unknownGeluMode", "gelu", x(floats({1}, {1}), {param("mode", text("ERF"))}), {DType::Float32},
                  "op \"gelu\" (op_0): mode \"ERF\" is not supported"},
        ErrorCase{"preluAlphaPerChannel", "prelu",
                  x(floats({1, 3, 1}, {1, 2, 3}), {param("alpha", floats({2}, {0.1f, 0.2f}))}), {DType::Float32},
                  "op \"prelu\" (op_0): alpha has 2 values but x has 3 channels (dim 1)"},
        ErrorCase{"preluNeedsChannels", "prelu", x(floats({3}, {1, 2, 3}), {param("alpha", floats({1}, {0.1f}))}),
                  {DType::Float32}, "op \"prelu\" (op_0): x must have rank 2 or more (got rank 1)"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
