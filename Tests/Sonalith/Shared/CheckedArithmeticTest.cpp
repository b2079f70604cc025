/*
 * Tests the overflow-checked helpers: checkedProduct and checkedSum return the exact result or no
 * value, and saturatingAdd and saturatingMultiply clamp to the int64 limits instead of wrapping.
 * Negative factors and terms are refused outright, and an empty list gives the identity, 1 for a
 * product and 0 for a sum. An overflow in a running product is refused even when a later zero
 * would bring the exact product back to 0, while a leading zero keeps the result at 0.
 */
#include "Sonalith/Shared/CheckedArithmetic.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace sonalith {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

struct ProductCase {
    const char* name;
    std::vector<int64_t> factors;
    std::optional<int64_t> product;
};

class CheckedProductTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(CheckedProductTest, givesTheExactProductOrNothing) {
    EXPECT_EQ(checkedProduct(GetParam().factors), GetParam().product);
}

// 3037000499 is the largest integer whose square fits in int64, so that row sits exactly at the
// limit. Two negatives are refused even though their product, 6, is positive.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedProductTest,
    ::testing::Values(ProductCase{"noFactors", {}, 1}, ProductCase{"chunkOfFrames", {224, 160}, 35840},
                      ProductCase{"zeroFactor", {0, kInt64Max, kInt64Max}, 0},
                      ProductCase{"largestThatFits", {3037000499, 3037000499}, int64_t{3037000499} * 3037000499},
                      // 2^59 frames of 160 samples wrap to a chunk of 0 samples in plain arithmetic.
                      ProductCase{"wrapsToZero", {int64_t{1} << 59, 160}, std::nullopt},
                      ProductCase{"wrapsInTheMiddle", {1, int64_t{1} << 40, int64_t{1} << 40, 0}, std::nullopt},
                      ProductCase{"negativeFactor", {-1, 5}, std::nullopt},
                      ProductCase{"twoNegatives", {-2, -3}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Negative terms are refused even when the sum would be in range, as {9, −1} shows, while
// kInt64Max + 0 is still accepted.
TEST(CheckedArithmetic, sumsRefuseNegativeTermsAndOverflow) {
    EXPECT_EQ(checkedSum({}), 0);
    EXPECT_EQ(checkedSum({112, 9}), 121);
    EXPECT_EQ(checkedSum({kInt64Max, 0}), kInt64Max);
    EXPECT_EQ(checkedSum({kInt64Max, 1}), std::nullopt);
    EXPECT_EQ(checkedSum({9, -1}), std::nullopt);
}

// Only results beyond the limits clamp: kInt64Max + kInt64Min = −1 is in range and returned
// exactly. The sign of a clamped product follows the operands, so 2^62 × −4 gives kInt64Min and
// −2^62 × −4 gives kInt64Max.
TEST(CheckedArithmetic, saturatingFormsClampAtTheEnds) {
    EXPECT_EQ(saturatingAdd(10, 20), 30);
    EXPECT_EQ(saturatingAdd(kInt64Max, 1), kInt64Max);
    EXPECT_EQ(saturatingAdd(kInt64Max - 5, kInt64Max), kInt64Max);
    EXPECT_EQ(saturatingAdd(kInt64Min, -1), kInt64Min);
    EXPECT_EQ(saturatingAdd(kInt64Max, kInt64Min), -1);
    EXPECT_EQ(saturatingMultiply(int64_t{1} << 62, 4), kInt64Max);
    EXPECT_EQ(saturatingMultiply(int64_t{1} << 62, -4), kInt64Min);
    EXPECT_EQ(saturatingMultiply(-(int64_t{1} << 62), -4), kInt64Max);
    EXPECT_EQ(saturatingMultiply(kInt64Max, 0), 0);
    EXPECT_EQ(saturatingMultiply(-7, 6), -42);
}

}  // namespace
}  // namespace sonalith
