#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

TEST(VDSPOperationsTest, l2NormalizeScalesToUnitLength) {
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{3.0F, 4.0F}), ElementsAre(FloatEq(0.6F), FloatEq(0.8F)));
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{-2.0F}), ElementsAre(FloatEq(-1.0F)));
}

TEST(VDSPOperationsTest, l2NormalizeKeepsEmptyZeroAndNotANumber) {
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    EXPECT_THAT(VDSPOperations::l2Normalize(std::vector<float>{0.0F, 0.0F, 0.0F}), ElementsAre(0.0F, 0.0F, 0.0F));
    const auto withNan = VDSPOperations::l2Normalize(std::vector<float>{1.0F, std::nanf("")});
    ASSERT_EQ(withNan.size(), 2U);
    EXPECT_TRUE(std::isnan(withNan[0]));
    EXPECT_TRUE(std::isnan(withNan[1]));
}

TEST(VDSPOperationsTest, l2NormalizeFloorsTinyLengths) {
    // Below the 1e-12 floor the vector is divided by the floor, not by its own length.
    const auto tiny = VDSPOperations::l2Normalize(std::vector<float>{1e-14F});
    EXPECT_THAT(tiny, ElementsAre(FloatEq(1e-2F)));
}

TEST(VDSPOperationsTest, dotProductAndSumOfSquares) {
    const std::vector<float> a{1.0F, 2.0F, 3.0F};
    const std::vector<float> b{4.0F, -5.0F, 6.0F};
    EXPECT_EQ(VDSPOperations::dotProduct(a, b), 12.0F);
    EXPECT_EQ(VDSPOperations::sumOfSquares(a), 14.0F);
    EXPECT_EQ(VDSPOperations::sumOfSquares(std::vector<float>{}), 0.0F);
}

}  // namespace
}  // namespace sonalith
