/*
 * Tests the three random-draw kernels through runOne. Normal and uniform draws are checked against
 * their target moments, bernoulli draws against their values and rate, seeds against
 * repeatability, and bad parameters against exact error messages. shaped prepends the shape
 * parameter that every call needs, and momentsOf reduces a Float32 result to its sample mean and
 * spread.
 */
#include "Platform/ModelRuntime/KernelTestSupport.hpp"

#include <cmath>

namespace sonalith::ml::kerneltest {
namespace {

// The variable exists only so that markTested runs at program start with these op names.
[[maybe_unused]] const bool tested = markTested({"random_normal", "random_uniform", "random_bernoulli"});

// Prepends shape [count / 4, 4], so count must be a multiple of 4: 8192 gives [2048, 4] and 4
// gives [1, 4].
std::vector<Param> shaped(int32_t count, std::vector<Param> more) {
    more.insert(more.begin(), param("shape", ints({2}, {count / 4, 4})));
    return more;
}

struct Moments {
    double mean = 0;
    double stddev = 0;
};

// Two passes in double over the f32 data. The spread divides by count rather than count - 1, which
// makes no practical difference at 8192 draws.
Moments momentsOf(const Tensor& values) {
    Moments moments;
    for (int64_t i = 0; i < values.count(); ++i) moments.mean += values.f32()[i];
    moments.mean /= static_cast<double>(values.count());
    for (int64_t i = 0; i < values.count(); ++i) {
        const double d = values.f32()[i] - moments.mean;
        moments.stddev += d * d;
    }
    moments.stddev = std::sqrt(moments.stddev / static_cast<double>(values.count()));
    return moments;
}

// 8192 draws put the sample mean within about 4 standard errors of the target at these bounds.
TEST(RandomKernelsTest, normalHasItsMeanAndSpread) {
    const Tensor out = runOne("random_normal",
                              shaped(8192, {param("mean", scalar(2)), param("stddev", scalar(0.5f)),
                                            param("seed", scalarInt(7))}),
                              DType::Float32);
    ASSERT_EQ(out.shape(), (Shape{2048, 4}));
    const Moments moments = momentsOf(out);
    EXPECT_NEAR(moments.mean, 2.0, 0.03);
    EXPECT_NEAR(moments.stddev, 0.5, 0.03);
}

TEST(RandomKernelsTest, uniformStaysInItsRange) {
    const Tensor out = runOne("random_uniform",
                              shaped(8192, {param("low", scalar(-1)), param("high", scalar(3)), param("seed", scalarInt(3))}),
                              DType::Float32);
    for (int64_t i = 0; i < out.count(); ++i) {
        ASSERT_GE(out.f32()[i], -1.0f);
        // The upper bound is exclusive, so high itself must never be drawn.
        ASSERT_LT(out.f32()[i], 3.0f);
    }
    EXPECT_NEAR(momentsOf(out).mean, 1.0, 0.08);
}

TEST(RandomKernelsTest, bernoulliGivesZerosAndOnesAtItsRate) {
    const Tensor out = runOne("random_bernoulli", shaped(8192, {param("prob", scalar(0.25f)), param("seed", scalarInt(1))}),
                              DType::Float32);
    for (int64_t i = 0; i < out.count(); ++i) ASSERT_TRUE(out.f32()[i] == 0.0f || out.f32()[i] == 1.0f);
    // The standard error of a 0.25 rate over 8192 draws is sqrt(0.25 * 0.75 / 8192), about 0.0048,
    // so the bound of 0.02 is about four of them.
    EXPECT_NEAR(momentsOf(out).mean, 0.25, 0.02);
}

TEST(RandomKernelsTest, aSeedRepeatsAndTheDefaultDoesNot) {
    auto draw = [](std::vector<Param> more) { return runOne("random_normal", shaped(64, std::move(more)), DType::Float32); };
    // Tolerance 0 demands equal values. The last check requires two unseeded draws to differ, so
    // the default cannot be a fixed seed.
    EXPECT_TRUE(tensorsMatch(draw({param("seed", scalarInt(11))}), draw({param("seed", scalarInt(11))}), 0));
    EXPECT_FALSE(tensorsMatch(draw({param("seed", scalarInt(11))}), draw({param("seed", scalarInt(12))}), 0));
    EXPECT_FALSE(tensorsMatch(draw({}), draw({}), 0));
}

class RandomErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RandomErrorTest, failsNamingOpAndRule) { expectError(GetParam()); }

// Each message names the op, its identifier op_0, the broken rule and the value given.
INSTANTIATE_TEST_SUITE_P(
    Errors, RandomErrorTest,
    ::testing::Values(
        ErrorCase{"negativeStddev", "random_normal", shaped(4, {param("stddev", scalar(-1))}), {DType::Float32},
                  "op \"random_normal\" (op_0): stddev must not be negative (got -1)"},
        ErrorCase{"emptyUniformRange", "random_uniform", shaped(4, {param("low", scalar(1)), param("high", scalar(1))}),
                  {DType::Float32}, "op \"random_uniform\" (op_0): low (1) must be less than high (1)"},
        ErrorCase{"probabilityRange", "random_bernoulli", shaped(4, {param("prob", scalar(1.5f))}), {DType::Float32},
                  "op \"random_bernoulli\" (op_0): prob must be between 0 and 1 (got 1.5)"},
        ErrorCase{"negativeShape", "random_uniform", {param("shape", ints({1}, {-3}))}, {DType::Float32},
                  "op \"random_uniform\" (op_0): shape [-3] has a negative entry"}),
    caseName<ErrorCase>);

}  // namespace
}  // namespace sonalith::ml::kerneltest
