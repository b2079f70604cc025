/*
 * Fixes what the text-to-number parsers accept. int64FromText takes only a whole decimal with an
 * optional sign that fits in int64. floatFromText takes only a whole C-locale float numeral,
 * including hexadecimal, infinity and NaN spellings. Surrounding spaces, trailing characters and
 * non-ASCII digits all yield no value.
 */
#include "Sonalith/Shared/NumberText.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonalith {
namespace {

using ::testing::Optional;

TEST(NumberTextTest, integersAreWholeSignedDecimals) {
    EXPECT_THAT(int64FromText("+5"), Optional(5));
    EXPECT_THAT(int64FromText("-1"), Optional(-1));
    EXPECT_THAT(int64FromText("007"), Optional(7));
    EXPECT_THAT(int64FromText("-9223372036854775808"), Optional(INT64_MIN));
    EXPECT_THAT(int64FromText("9223372036854775807"), Optional(INT64_MAX));
    // A lone sign, a doubled sign, a space at either end, a decimal point, one past INT64_MAX, a
    // hexadecimal prefix and a non-ASCII digit are all refused.
    for (const char* text : {"", "+", "-", "12a", " 1", "1 ", "+-1", "1.0", "9223372036854775808", "0x10", "\u0661"}) {
        EXPECT_FALSE(int64FromText(text)) << text;
    }
}

TEST(NumberTextTest, floatsAreWholeCLocaleNumerals) {
    EXPECT_THAT(floatFromText("-1.5"), Optional(-1.5f));
    EXPECT_THAT(floatFromText("1e0"), Optional(1.0f));
    EXPECT_THAT(floatFromText("0x1p-2"), Optional(0.25f));
    EXPECT_THAT(floatFromText("INF"), Optional(INFINITY));
    EXPECT_TRUE(std::isnan(*floatFromText("nan")));
    // A comma as the decimal separator fails, so parsing does not follow a comma-decimal locale.
    for (const char* text : {"", " 1", "1 ", "1.5x", "\t2", "1,5", "--1"}) EXPECT_FALSE(floatFromText(text)) << text;
}

}  // namespace
}  // namespace sonalith
