#include "Sonalith/Shared/DecimalText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

struct DecimalCase {
    const char* name;
    float value;
    const char* text;
};

class DecimalTextTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTextTest, writesShortestFloatFormWithOneDecimalOnWholeNumbers) {
    EXPECT_EQ(decimalText(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecimalTextTest,
    ::testing::Values(DecimalCase{"whole", 4.0F, "4.0"}, DecimalCase{"zero", 0.0F, "0.0"},
                      DecimalCase{"negativeZero", -0.0F, "-0.0"}, DecimalCase{"half", 0.5F, "0.5"},
                      // 0.7f × 1.2f in single precision is not the float nearest 0.84.
                      DecimalCase{"floatProduct", 0.7F * 1.2F, "0.84000003"},
                      DecimalCase{"threshold", 0.84F, "0.84"}, DecimalCase{"negative", -1.5F, "-1.5"},
                      DecimalCase{"large", 1e20F, "1e+20"}, DecimalCase{"small", 1e-5F, "1e-05"},
                      DecimalCase{"smallFraction", 1.5e-7F, "1.5e-07"},
                      DecimalCase{"infinity", std::numeric_limits<float>::infinity(), "inf"},
                      DecimalCase{"negativeInfinity", -std::numeric_limits<float>::infinity(), "-inf"},
                      DecimalCase{"nan", std::numeric_limits<float>::quiet_NaN(), "nan"},
                      DecimalCase{"negativeNan", -std::numeric_limits<float>::quiet_NaN(), "nan"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecimalTextTest, doublesUseTheirOwnShortestForm) {
    EXPECT_EQ(decimalText(static_cast<double>(0.1F)), "0.10000000149011612");
    EXPECT_EQ(decimalText(16000.0), "16000.0");
    EXPECT_EQ(decimalText(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(decimalText(-2.2250738585072014e-308), "-2.2250738585072014e-308");
    EXPECT_EQ(decimalText(1e300), "1e+300");
}

TEST(DecimalTextTest, fixedDecimalsReadAsPrintfInTheCLocale) {
    EXPECT_EQ(fixedDecimalText(-1.234, 2), "-1.23");
    EXPECT_EQ(fixedDecimalText(2.0, 2), "2.00");
    EXPECT_EQ(fixedDecimalText(0.125, 2), "0.12");  // exact binary half: to even, as printf does
    EXPECT_EQ(fixedDecimalText(-3.4028234663852886e38 / 4, 2), "-85070586659632214952926045871129231360.00");
    EXPECT_EQ(fixedDecimalText(-std::numeric_limits<double>::infinity(), 2), "-inf");
    EXPECT_EQ(fixedDecimalText(std::numeric_limits<double>::quiet_NaN(), 2), "nan");
}

TEST(DecimalTextTest, shortestWidenedReadsBackAsTheSameFloat) {
    for (const float value : {0.1F, 0.84F, 3.4028235e38F, 1e-45F, -7.5F}) {
        EXPECT_EQ(static_cast<float>(shortestWidened(value)), value);
    }
    EXPECT_EQ(shortestWidened(0.1F), 0.1);
}

}  // namespace
}  // namespace sonalith
