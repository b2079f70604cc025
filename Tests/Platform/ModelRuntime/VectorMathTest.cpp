#include "Platform/ModelRuntime/Kernels/VectorMath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace sonalith::ml::kernels {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Every path this processor runs is checked against the plain loop.
class VectorMathTest : public ::testing::TestWithParam<VectorPath> {};

std::vector<float> sweep(float from, float to, float step) {
    std::vector<float> values;
    for (float x = from; x <= to; x += step) values.push_back(x);
    return values;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Within 2 ulp (3e-7 relative) of std::exp across the shifted range, exact at 0.
TEST_P(VectorMathTest, exponentialMatchesStdExp) {
    std::vector<float> values = sweep(-87.0f, 0.0f, 0.0137f);
    values.push_back(0.0f);
    std::vector<float> computed = values;
    const float sum = shiftedExpInPlace(computed.data(), static_cast<int64_t>(computed.size()), 0.0f, GetParam());
    double expectedSum = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        const float expected = std::exp(values[i]);
        expectedSum += expected;
        ASSERT_NEAR(computed[i], expected, 3e-7f * expected) << "x = " << values[i];
    }
    EXPECT_EQ(computed.back(), 1.0f);
    EXPECT_NEAR(sum, expectedSum, 1e-5 * expectedSum);
}

// Row lengths around every lane width, so whole vectors and the padded rest are both seen: the
// row ends in -inf (gives 0), NaN (stays NaN), -100 - 5 (flushes to 0) and -88 - 5 (under 1.2e-38),
// after ones (5 - 5).
TEST_P(VectorMathTest, exponentialHandlesInfinityNanUnderflowAndEveryLength) {
    const std::vector<float> tail{-88.0f, -100.0f, nan, -inf};
    const std::vector<float> expectedTail{std::exp(-93.0f), 0.0f, nan, 0.0f};
    for (size_t length = 4; length <= 36; ++length) {
        std::vector<float> values(length - tail.size(), 5.0f);
        values.insert(values.end(), tail.begin(), tail.end());
        const float sum = shiftedExpInPlace(values.data(), static_cast<int64_t>(length), 5.0f, GetParam());
        EXPECT_TRUE(std::isnan(sum)) << length;
        for (size_t i = 0; i < length; ++i) {
            const size_t fromEnd = length - 1 - i;
            const float expected = fromEnd < tail.size() ? expectedTail[tail.size() - 1 - fromEnd] : 1.0f;
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(values[i])) << "length " << length << " at " << i;
            } else {
                EXPECT_NEAR(values[i], expected, 1.2e-38f) << "length " << length << " at " << i;
            }
        }
    }
}

// sigmoid and silu within 4 ulp (5e-7 relative) of the plain forms; results under 1.2e-38 may
// flush to zero. Lengths around the lane widths; written in place and out of place.
TEST_P(VectorMathTest, sigmoidAndSiluMatchPlainForms) {
    std::vector<float> values = sweep(-100.0f, 100.0f, 0.05f);
    for (float special : {0.0f, -0.0f, 1e-30f, -1e-30f, 88.0f, -88.0f}) values.push_back(special);
    for (const int64_t length : {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{5}, int64_t{15}, int64_t{16}, int64_t{17},
                                 int64_t{33}, static_cast<int64_t>(values.size())}) {
        std::vector<float> sigmoid(static_cast<size_t>(length));
        std::vector<float> silu(values.begin(), values.begin() + length);
        sigmoidRow(values.data(), sigmoid.data(), length, GetParam());
        siluRow(silu.data(), silu.data(), length, GetParam());
        for (size_t i = 0; i < static_cast<size_t>(length); ++i) {
            const float expected = sigmoidOf(values[i]);
            const float tolerance = 5e-7f * std::fabs(expected) + 1.2e-38f;
            ASSERT_NEAR(sigmoid[i], expected, tolerance) << "sigmoid(" << values[i] << ")";
            ASSERT_NEAR(silu[i], values[i] * expected, std::fabs(values[i]) * tolerance) << "silu(" << values[i] << ")";
        }
    }
}

TEST_P(VectorMathTest, sigmoidAndSiluKeepNanAndSaturateAtInfinity) {
    const std::vector<float> values{nan, inf, -inf, 1.0f, nan};
    std::vector<float> sigmoid(values.size());
    std::vector<float> silu(values.size());
    sigmoidRow(values.data(), sigmoid.data(), 5, GetParam());
    siluRow(values.data(), silu.data(), 5, GetParam());
    EXPECT_TRUE(std::isnan(sigmoid[0]) && std::isnan(sigmoid[4]) && std::isnan(silu[0]) && std::isnan(silu[4]));
    EXPECT_EQ(sigmoid[1], 1.0f);
    EXPECT_EQ(sigmoid[2], 0.0f);
    EXPECT_EQ(silu[1], inf);
    EXPECT_TRUE(std::isnan(silu[2]));  // -inf · 0, as the plain form gives
}

INSTANTIATE_TEST_SUITE_P(Paths, VectorMathTest, ::testing::ValuesIn(availableVectorPaths()),
                         [](const auto& info) { return std::string(vectorPathName(info.param)); });

// The wide paths compute each lane alike, so a model gives the same outputs on every processor
// that has one of them.
TEST(VectorMathWidePathsTest, agreeBitForBit) {
    std::vector<float> values = sweep(-90.0f, 90.0f, 0.0371f);
    values.push_back(nan);
    std::vector<float> shifted = values;
    for (float& v : shifted) v = -std::fabs(v);
    const auto count = static_cast<int64_t>(values.size());
    std::vector<float> referenceExp = shifted, referenceSigmoid(values.size()), referenceSilu(values.size());
    shiftedExpInPlace(referenceExp.data(), count, 0.0f, VectorPath::sse2);
    sigmoidRow(values.data(), referenceSigmoid.data(), count, VectorPath::sse2);
    siluRow(values.data(), referenceSilu.data(), count, VectorPath::sse2);
    for (VectorPath path : availableVectorPaths()) {
        if (path == VectorPath::plain || path == VectorPath::sse2) continue;
        std::vector<float> exp = shifted, sigmoid(values.size()), silu(values.size());
        shiftedExpInPlace(exp.data(), count, 0.0f, path);
        sigmoidRow(values.data(), sigmoid.data(), count, path);
        siluRow(values.data(), silu.data(), count, path);
        for (size_t i = 0; i < values.size(); ++i) {
            ASSERT_TRUE(sameBits(exp[i], referenceExp[i])) << vectorPathName(path) << " exp at " << shifted[i];
            ASSERT_TRUE(sameBits(sigmoid[i], referenceSigmoid[i])) << vectorPathName(path) << " sigmoid at " << values[i];
            ASSERT_TRUE(sameBits(silu[i], referenceSilu[i])) << vectorPathName(path) << " silu at " << values[i];
        }
    }
}

}  // namespace
}  // namespace sonalith::ml::kernels
