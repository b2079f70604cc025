#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace sonalith {
namespace {

struct NumberTextCase {
    const char* name;
    std::string input;
    std::string expected;
};

class MandarinNumberNormalizeTest : public ::testing::TestWithParam<NumberTextCase> {};

TEST_P(MandarinNumberNormalizeTest, writesNumbersInHanzi) {
    EXPECT_EQ(MandarinNumberNormalizer::normalize(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MandarinNumberNormalizeTest,
    ::testing::Values(
        NumberTextCase{"noDigits", "你好，世界", "你好，世界"},
        NumberTextCase{"dateRi", "2024年3月15日", "二零二四年三月十五日"},
        NumberTextCase{"dateHao", "2024年3月15号", "二零二四年三月十五日"},
        NumberTextCase{"dateDashes", "2024-03-15", "二零二四年三月十五日"},
        NumberTextCase{"dateSlashes", "2024/3/15", "二零二四年三月十五日"},
        NumberTextCase{"yearMonth", "2024年3月", "二零二四年三月"},
        NumberTextCase{"yearAlone", "2024年", "二零二四年"},
        NumberTextCase{"clock", "12:30", "十二点三十分"},
        NumberTextCase{"clockSeconds", "10:05:30", "十点五分三十秒"},
        NumberTextCase{"clockMidnight", "24:00", "二十四点零分"},
        NumberTextCase{"yuan", "¥100", "一百元"},
        NumberTextCase{"yuanFullWidth", "￥100", "一百元"},
        NumberTextCase{"dollars", "$20", "二十美元"},
        NumberTextCase{"euros", "€5", "五欧元"},
        NumberTextCase{"pounds", "£2.50", "二点五英镑"},
        NumberTextCase{"percent", "50%", "百分之五十"},
        NumberTextCase{"percentDecimal", "12.5%", "百分之十二点五"},
        NumberTextCase{"fraction", "3/4", "四分之三"},
        NumberTextCase{"fractionThenInteger", "1/2/3", "二分之一/三"},
        // Thousands grouped by commas are one amount.
        NumberTextCase{"groupedDollars", "$1,000", "一千美元"},
        NumberTextCase{"groupedYuanDecimal", "¥1,234,567.50", "一百二十三万四千五百六十七点五元"},
        NumberTextCase{"groupedPercent", "1,000%", "百分之一千"},
        NumberTextCase{"groupedDecimal", "1,000.25", "一千点二五"},
        NumberTextCase{"groupedInteger", "人口1,400,000", "人口一百四十万"},
        NumberTextCase{"shortGroupIsTwoNumbers", "1,2", "一,二"},
        NumberTextCase{"longGroupIsTwoNumbers", "1,0000", "一,零"},
        NumberTextCase{"decimal", "3.14", "三点一四"},
        NumberTextCase{"tenToTheSixteenth", "10000000000000000", "一零零零零零零零零零零零零零零零零"},
        NumberTextCase{"beyondInt64StaysDigits", "9223372036854775808", "9223372036854775808"},
        NumberTextCase{"fullWidthIntegerStays", "１２", "１２"},
        NumberTextCase{"fullWidthYearDigits", "２０２４年", "二零二四年"},
        NumberTextCase{"mixedSentence", "我有3个苹果和2.5公斤", "我有三个苹果和二点五公斤"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CardinalCase {
    const char* name;
    int64_t value;
    std::string expected;
};
class MandarinCardinalTest : public ::testing::TestWithParam<CardinalCase> {};

TEST_P(MandarinCardinalTest, readsGroupsOfFourDigits) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MandarinCardinalTest,
    ::testing::Values(CardinalCase{"zero", 0, "零"}, CardinalCase{"one", 1, "一"}, CardinalCase{"ten", 10, "十"},
                      CardinalCase{"eleven", 11, "十一"}, CardinalCase{"twenty", 20, "二十"},
                      CardinalCase{"hundred", 100, "一百"}, CardinalCase{"hundredOne", 101, "一百零一"},
                      CardinalCase{"hundredTen", 110, "一百一十"}, CardinalCase{"thousandOne", 1001, "一千零一"},
                      CardinalCase{"thousandTen", 1010, "一千零一十"}, CardinalCase{"thousandHundred", 1100, "一千一百"},
                      CardinalCase{"twos", 2222, "二千二百二十二"}, CardinalCase{"wan", 10000, "一万"},
                      CardinalCase{"yi", 100000000, "一亿"}, CardinalCase{"yiLingYi", 100000001, "一亿零一"},
                      CardinalCase{"yiLingYiWan", 100010000, "一亿零一万"},
                      CardinalCase{"qianWanLingYiBai", 10000100, "一千万零一百"},
                      CardinalCase{"nineDigits", 123456789, "一亿二千三百四十五万六千七百八十九"},
                      CardinalCase{"shiWuWan", 150000, "十五万"}, CardinalCase{"shiWanLingYiShiWu", 100015, "十万零一十五"},
                      CardinalCase{"skippedGroupNoZero", 100001000, "一亿一千"},
                      CardinalCase{"zhao", 1000000000000, "一兆"},
                      CardinalCase{"negative", -15, "负十五"},
                      CardinalCase{"mostNegative", std::numeric_limits<int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MandarinNumberNormalizerTest, decimalTrimsTrailingZeros) {
    const std::pair<const char*, const char*> cases[] = {
        {"3.14", "三点一四"}, {"3.50", "三点五"}, {"3.05", "三点零五"}, {"3.0", "三"},      {"3.00", "三"},
        {"0.5", "零点五"},    {"007", "七"},      {"3.", "三"},        {".5", "点五"}, {"3.500", "三点五"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(MandarinNumberNormalizer::decimal(input), expected) << input;
}

TEST(MandarinNumberNormalizerTest, digitStringReadsDigitsOfAnyScript) {
    EXPECT_EQ(MandarinNumberNormalizer::digitString("-12.3"), "负一二点三");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("\u0663\uFF17x"), "三七");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("\u00BD,a"), "");
}

}  // namespace
}  // namespace sonalith
