/*
 * Checks the vector helpers used by the clustering and scoring steps. These are L2 normalisation
 * with a floor on tiny lengths, and in-place unit scaling whose handling of too-short vectors the
 * caller chooses. They also include dot product, sum of squares, and a log-sum-exp that shifts by
 * the largest element. The cases fix behaviour at the edges: empty, all-zero and NaN inputs and
 * infinities.
 */
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::DoubleEq;
using ::testing::FloatEq;

TEST(VDSPOperationsTest, l2NormalizeScalesToUnitLength) {
    // Length 5 gives 3 / 5 = 0.6 and 4 / 5 = 0.8.
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{3.0F, 4.0F}), ElementsAre(FloatEq(0.6F), FloatEq(0.8F)));
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{-2.0F}), ElementsAre(FloatEq(-1.0F)));
}

TEST(VDSPOperationsTest, l2NormalizeKeepsEmptyZeroAndNotANumber) {
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    // A zero vector comes back unchanged, while a NaN anywhere makes the length NaN and so spreads
    // to every element.
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{0.0F, 0.0F, 0.0F}), ElementsAre(0.0F, 0.0F, 0.0F));
    const auto withNan = VDSPOperations::l2Normalize(std::vector<float>{1.0F, std::nanf("")});
    ASSERT_EQ(withNan.size(), 2U);
    EXPECT_TRUE(std::isnan(withNan[0]));
    EXPECT_TRUE(std::isnan(withNan[1]));
}

TEST(VDSPOperationsTest, l2NormalizeFloorsTinyLengths) {
    // Below the 1e-12 floor the vector is divided by the floor, not by its own length.
    const auto tiny = VDSPOperations::l2Normalize(std::vector<float>{1e-14F});
    // 1e-14 / 1e-12 = 1e-2.
    EXPECT_THAT(tiny, ElementsAre(FloatEq(1e-2F)));
}

// The clustering steps differ only in what they do with a vector too short to scale.
TEST(VDSPOperationsTest, scaleToUnitLengthTreatsShortVectorsAsAsked) {
    using Short = VDSPOperations::ShortVector;
    const double nan = std::nan("");
    std::vector<double> unit{3.0, 4.0};
    // Length 5 is above the 1e-10 threshold, so the vector is scaled in place.
    VDSPOperations::scaleToUnitLength(std::span<double>(unit), 1e-10, Short::unchanged);
    EXPECT_THAT(unit, ElementsAre(DoubleEq(0.6), DoubleEq(0.8)));

    std::vector<double> tiny{1e-11};
    // Length 1e-11 is below the 1e-10 threshold and is left as is; with a zero threshold the same
    // vector scales to 1.
    VDSPOperations::scaleToUnitLength(std::span<double>(tiny), 1e-10, Short::unchanged);
    EXPECT_THAT(tiny, ElementsAre(1e-11));
    VDSPOperations::scaleToUnitLength(std::span<double>(tiny), 0.0, Short::unchanged);
    EXPECT_THAT(tiny, ElementsAre(DoubleEq(1.0)));

    std::vector<double> withNan{2.0, nan};
    // With a NaN element the vector is treated as too short even at a zero threshold. `unchanged`
    // keeps the 2, `zeroed` clears it, and the NaN element stays NaN either way.
    VDSPOperations::scaleToUnitLength(std::span<double>(withNan), 0.0, Short::unchanged);
    EXPECT_EQ(withNan[0], 2.0);
    VDSPOperations::scaleToUnitLength(std::span<double>(withNan), 0.0, Short::zeroed);
    EXPECT_EQ(withNan[0], 0.0);
    EXPECT_TRUE(std::isnan(withNan[1]));

    std::vector<float> floored{1e-14F, 0.0F};
    // `dividedByFloor` divides by 1e-12 instead of the length, so 1e-14 becomes 1e-2 and zero
    // stays zero.
    VDSPOperations::scaleToUnitLength(std::span<float>(floored), 1e-12F, Short::dividedByFloor);
    EXPECT_THAT(floored, ElementsAre(FloatEq(1e-2F), 0.0F));
}

TEST(VDSPOperationsTest, dotProductAndSumOfSquares) {
    const std::vector<float> a{1.0F, 2.0F, 3.0F};
    const std::vector<float> b{4.0F, -5.0F, 6.0F};
    // 1 · 4 − 2 · 5 + 3 · 6 = 12 and 1 + 4 + 9 = 14.
    EXPECT_EQ(VDSPOperations::dotProduct(a, b), 12.0F);
    EXPECT_EQ(VDSPOperations::sumOfSquares(a), 14.0F);
    EXPECT_EQ(VDSPOperations::sumOfSquares(std::vector<float>{}), 0.0F);
}

struct LogSumExpCase {
    const char* name;
    std::vector<float> values;
    float expected;
};
void PrintTo(const LogSumExpCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes

class LogSumExpTest : public ::testing::TestWithParam<LogSumExpCase> {};

TEST_P(LogSumExpTest, shiftsByTheLargestElement) {
    const float result = VDSPOperations::logSumExp(GetParam().values);
    if (std::isinf(GetParam().expected)) {
        EXPECT_EQ(result, GetParam().expected);
    } else {
        EXPECT_FLOAT_EQ(result, GetParam().expected);
    }
}

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, LogSumExpTest,
    ::testing::Values(LogSumExpCase{"empty", {}, kMinusInfinity},
                      LogSumExpCase{"twoZeros", {0.0F, 0.0F}, std::log(2.0F)},
                      LogSumExpCase{"largeWithoutOverflow", {1000.0F, 1000.0F}, 1000.0F + std::log(2.0F)},
                      LogSumExpCase{"single", {-3.5F}, -3.5F},
                      LogSumExpCase{"oneMinusInfinity", {kMinusInfinity, 0.0F}, 0.0F},
                      // Shifting minus infinity by itself would give NaN.
                      LogSumExpCase{"allMinusInfinity", {kMinusInfinity, kMinusInfinity}, kMinusInfinity}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
