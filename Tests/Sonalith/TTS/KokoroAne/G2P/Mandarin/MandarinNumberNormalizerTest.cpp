/*
 * Checks the normaliser that rewrites digits in Chinese text as hanzi readings. The parameterised
 * cases cover dates, clock times, currencies, percents, fractions, comma-grouped thousands and
 * decimals. Further tests cover the cardinal reader, which works on groups of four digits, and the
 * decimal and digit-string helpers. A reference namespace holds a slow normaliser that runs
 * fourteen regex rules one after another over the whole text. Fixed edge cases and 20000 seeded
 * random texts require the real normaliser to give the same output. A 64000-digit input guards
 * against time that grows with the square of the run length.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/UnicodeRegex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace sonalith {
namespace {

// The agreement suite leaves expected empty, because the reference normaliser gives the answer.
struct NumberTextCase {
    const char* name;
    std::string input;
    std::string expected;
};

class MandarinNumberNormalizeTest : public ::testing::TestWithParam<NumberTextCase> {};

TEST_P(MandarinNumberNormalizeTest, writesNumbersInHanzi) {
    EXPECT_EQ(MandarinNumberNormalizer::normalize(GetParam().input), GetParam().expected);
}

// Some traces: "1/2/3" takes the first fraction, and the leftover "/3" is read by the integer
// rule. "1,0000" fails the three-digit group, so it reads as 1 and 0000 (零). Beyond int64 the
// parse fails and the digits stay. Full-width "１２" stays because the integer parse fails, while a
// full-width year is read by digitString. At 10^16 the cardinal falls back to reading digit by
// digit.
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
// A 零 marks a missing thousands digit in a group that follows a higher group: 100000001 gives 一亿零一
// and 100010000 gives 一亿零一万. An all-zero group followed by a group with its thousands digit adds
// none: 100001000 gives 一亿一千. A leading 10 to 19 drops 一, as in 十五万, but keeps it inside, as in
// 一百一十.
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

// Trailing fractional zeros go, and so does a bare point ("3.0", "3." give 三). Leading zeros
// collapse ("007" gives 七). A missing integer part gives no 零 (".5" gives 点五).
TEST(MandarinNumberNormalizerTest, decimalTrimsTrailingZeros) {
    const std::pair<const char*, const char*> cases[] = {
        {"3.14", "三点一四"}, {"3.50", "三点五"}, {"3.05", "三点零五"}, {"3.0", "三"},      {"3.00", "三"},
        {"0.5", "零点五"},    {"007", "七"},      {"3.", "三"},        {".5", "点五"}, {"3.500", "三点五"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(MandarinNumberNormalizer::decimal(input), expected) << input;
}

TEST(MandarinNumberNormalizerTest, digitStringReadsDigitsOfAnyScript) {
    // Reads '-' as 负, '.' as 点 and each decimal digit of any script as its hanzi, and drops
    // everything else. In the second call Arabic-Indic 3 and full-width 7 give 三七. ½ is not a
    // decimal digit, so the last call gives nothing.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("-12.3"), "负一二点三");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("\u0663\uFF17x"), "三七");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("\u00BD,a"), "");
}

// The normaliser as it was first written: fourteen patterns, each searched from every start of
// the text. Its results are the contract; its time grows with the square of a long digit run.
namespace reference {

using Captures = std::vector<std::string>;

// Strips the group commas before parsing. When the value does not parse, for example past int64 or
// with non-ASCII digits, the comma-free digits come back unchanged.
std::string intToHanzi(const std::string& text) {
    std::string plain;
    for (const char byte : text) {
        if (byte != ',') plain += byte;
    }
    const std::optional<int64_t> value = TextRules::parseSignedDecimal(plain);
    return value ? MandarinNumberNormalizer::cardinal(*value) : plain;
}

// A compiled pattern plus the function that turns its captures into replacement text. Capture 0 is
// the whole match.
struct Rule {
    std::unique_ptr<UnicodeRegex> pattern;
    std::function<std::string(const Captures&)> transform;
};

// The integer pattern is either 1 to 3 digits followed by groups of exactly three digits with no
// digit after the last group, or a plain digit run. The order matters because each rule rewrites
// the text the next one searches. For example, a full date is taken by the first rule before the
// year-only rule can see "2024年", and decimals are taken before bare integers.
std::vector<Rule> makeRules() {
    using MandarinNumberNormalizer::decimal;
    using MandarinNumberNormalizer::digitString;
    const std::string integer = R"((?:\d{1,3}(?:,\d{3}(?!\d))+|\d+))";
    const std::string amount = integer + R"((?:\.\d+)?)";
    const auto date = [](const Captures& g) {
        return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日";
    };
    // Returns a transform that copies its unit, so each currency keeps its own suffix after
    // makeRules returns.
    const auto currency = [](std::string unit) { return [unit](const Captures& g) { return decimal(g[1]) + unit; }; };
    const std::vector<std::pair<std::string, std::function<std::string(const Captures&)>>> patterns{
        {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", date},
        {R"((\d{4})年(\d{1,2})月)", [](const Captures& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
        {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", date},
        {R"((\d{4})年)", [](const Captures& g) { return digitString(g[1]) + "年"; }},
        {R"((\d{1,2}):(\d{2}):(\d{2}))",
         [](const Captures& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒"; }},
        {R"((\d{1,2}):(\d{2}))", [](const Captures& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
        {"[¥￥](" + amount + ")", currency("元")},
        {R"(\$()" + amount + ")", currency("美元")},
        {"€(" + amount + ")", currency("欧元")},
        {"£(" + amount + ")", currency("英镑")},
        {"(" + amount + ")%", [](const Captures& g) { return "百分之" + decimal(g[1]); }},
        {R"((\d+)/(\d+))", [](const Captures& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
        {integer + R"(\.\d+)", [](const Captures& g) { return decimal(g[0]); }},
        {integer, [](const Captures& g) { return intToHanzi(g[0]); }},
    };
    std::vector<Rule> rules;
    for (const auto& [pattern, transform] : patterns) rules.push_back({std::make_unique<UnicodeRegex>(pattern), transform});
    return rules;
}

// The rules are compiled once and shared by every call. Each rule runs over the output of the rule
// before it, never over the original input.
std::string normalize(const std::string& input) {
    static const std::vector<Rule> rules = makeRules();
    std::string text = input;
    for (const Rule& rule : rules) {
        std::string result;
        size_t copied = 0;
        for (const UnicodeRegex::Match& match : rule.pattern->findAll(text)) {
            // Copies the untouched bytes between the previous match and this one. This relies on
            // the matches coming in increasing, non-overlapping byte order.
            result.append(text, copied, match.groups[0].byteBegin - copied);
            Captures captures;
            for (const UnicodeRegex::Group& group : match.groups) captures.push_back(group.text);
            result += rule.transform(captures);
            copied = match.groups[0].byteEnd;
        }
        // Adds the tail after the last match. When nothing matched, copied is 0 and the text
        // passes through unchanged.
        text = result + text.substr(copied);
    }
    return text;
}

}  // namespace reference

class MandarinNumberAgreementTest : public ::testing::TestWithParam<NumberTextCase> {};

TEST_P(MandarinNumberAgreementTest, readsAsTheRulesSearchedFromEveryStartRead) {
    EXPECT_EQ(MandarinNumberNormalizer::normalize(GetParam().input), reference::normalize(GetParam().input));
}

// Starts inside a run of digits or of comma groups, where only the first start used to be
// walked the whole way each time.
INSTANTIATE_TEST_SUITE_P(
    Starts, MandarinNumberAgreementTest,
    ::testing::Values(NumberTextCase{"percentFromTheSecondDigit", "1234,567%", ""},
                      NumberTextCase{"decimalFromTheSecondDigit", "1234,567.5", ""},
                      NumberTextCase{"groupAfterADecimal", "1.234,567,890.5", ""},
                      NumberTextCase{"percentAfterADecimal", "1.234,567,890%", ""},
                      NumberTextCase{"shortGroupThenChain", ",123,45,678%", ""},
                      NumberTextCase{"chainWithoutALead", ",123,456,789.25", ""},
                      NumberTextCase{"fractionAfterAFraction", "12/345/6789/0", ""},
                      NumberTextCase{"fractionAfterADecimal", "1.25/4", ""},
                      NumberTextCase{"otherScriptDigits", "\u0661\u0662,\u0663\u0664\u0665%", ""},
                      NumberTextCase{"groupsOfFour", "1,2345,678.9%", ""},
                      NumberTextCase{"percentAfterAClock", "12:345%", ""},
                      NumberTextCase{"dollarsThenPercent", "$1,234,567%", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts drawn from the characters the rules read, so digits, group commas, points and the
// rules' marks meet in every order.
TEST(MandarinNumberNormalizerTest, agreesWithTheRulesOnMixedPieces) {
    // The comma appears twice so that group commas come up more often. The fixed seed makes the
    // 20000 texts the same on every run, and ASSERT stops at the first mismatch and prints its
    // text.
    const std::vector<std::string> pieces{"1", "2", "0", "123", "4567", ",", ",", ".", "%", "/", ":", "-",
                                          "年", "月", "日", "$", "¥", "\u0663", "a", " "};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 16);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int count = length(random); count > 0; --count) text += pieces[piece(random)];
        ASSERT_EQ(MandarinNumberNormalizer::normalize(text), reference::normalize(text)) << text;
    }
}

// A run of digits, or of comma groups, used to be walked to its end from every start in it by
// the rules that need something after the number; 64,000 digits took over a minute. A
// regression shows as a hang here (the time is measured in bench/).
TEST(MandarinNumberNormalizerTest, longRunsAreReadInOnePass) {
    // Too long for a 64-bit integer, each is left as digits (without its group commas).
    const std::string digits(64000, '7');
    EXPECT_EQ(MandarinNumberNormalizer::normalize(digits), digits);
    std::string groups = "1";
    std::string groupDigits = "1";
    // Adds ",234" until the string reaches 64000 bytes, and builds the same digits without commas
    // as the expected reading.
    while (groups.size() < 64000) {
        groups += ",234";
        groupDigits += "234";
    }
    EXPECT_EQ(MandarinNumberNormalizer::normalize(groups), groupDigits);
}

}  // namespace
}  // namespace sonalith
