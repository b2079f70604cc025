/*
 * Tests the number-to-text helpers. decimalText writes the shortest digits that read back as the
 * same float or double, adds ".0" to whole numbers, and uses exponent form for very large or small
 * magnitudes. fixedDecimalText writes a fixed count of decimals as printf would in the C locale.
 * shortestWidened widens a float to the double nearest its shortest decimal form.
 */
#include "Sonalith/Shared/DecimalText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

struct FloatTextCase {
    const char* name;
    float value;
    const char* text;
};

class DecimalTextTest : public ::testing::TestWithParam<FloatTextCase> {};

TEST_P(DecimalTextTest, writesShortestFloatFormWithOneDecimalOnWholeNumbers) {
    EXPECT_EQ(decimalText(GetParam().value), GetParam().text);
}

// Exponents are written with a sign and at least two digits, as printf does ("1e-05"). −0.0 keeps
// its sign, while a NaN with its sign bit set still prints "nan".
INSTANTIATE_TEST_SUITE_P(
    Values, DecimalTextTest,
    ::testing::Values(FloatTextCase{"whole", 4.0F, "4.0"}, FloatTextCase{"zero", 0.0F, "0.0"},
                      FloatTextCase{"negativeZero", -0.0F, "-0.0"}, FloatTextCase{"half", 0.5F, "0.5"},
                      // 0.7f × 1.2f in single precision is not the float nearest 0.84.
                      FloatTextCase{"floatProduct", 0.7F * 1.2F, "0.84000003"},
                      FloatTextCase{"threshold", 0.84F, "0.84"}, FloatTextCase{"negative", -1.5F, "-1.5"},
                      FloatTextCase{"large", 1e20F, "1e+20"}, FloatTextCase{"small", 1e-5F, "1e-05"},
                      FloatTextCase{"smallFraction", 1.5e-7F, "1.5e-07"},
                      FloatTextCase{"infinity", std::numeric_limits<float>::infinity(), "inf"},
                      FloatTextCase{"negativeInfinity", -std::numeric_limits<float>::infinity(), "-inf"},
                      FloatTextCase{"nan", std::numeric_limits<float>::quiet_NaN(), "nan"},
                      FloatTextCase{"negativeNan", -std::numeric_limits<float>::quiet_NaN(), "nan"}),
    [](const auto& info) { return std::string(info.param.name); });

// Widening 0.1F to double exposes the float's binary value, so the double's own shortest form
// needs 17 significant digits: 0.10000000149011612.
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

// Each value, including the largest finite float and the smallest subnormal 1e-45F, must survive
// float → double → float unchanged, and 0.1F widens to exactly the double 0.1 rather than
// 0.10000000149011612.
TEST(DecimalTextTest, shortestWidenedReadsBackAsTheSameFloat) {
    for (const float value : {0.1F, 0.84F, 3.4028235e38F, 1e-45F, -7.5F}) {
        EXPECT_EQ(static_cast<float>(shortestWidened(value)), value);
    }
    EXPECT_EQ(shortestWidened(0.1F), 0.1);
}

}  // namespace
}  // namespace sonalith
