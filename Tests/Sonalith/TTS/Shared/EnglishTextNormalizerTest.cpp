#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"

#include <gtest/gtest.h>

#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"

namespace sonalith {
namespace {

struct NormalizeCase {
    const char* name;
    std::string text;
    std::string normalized;
};

class EnglishTextNormalizerTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(EnglishTextNormalizerTest, spellsTheDigitsTheRulesAccept) {
    EXPECT_EQ(EnglishTextNormalizer::normalize(GetParam().text), GetParam().normalized);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EnglishTextNormalizerTest,
    ::testing::Values(
        NormalizeCase{"meridiemPm", "7:05 pm", "seven oh five p m"},
        NormalizeCase{"meridiemDottedUpper", "12:00 A.M.", "twelve o'clock a m"},
        NormalizeCase{"meridiemAttached", "10:45am", "ten forty five a m"},
        NormalizeCase{"clockWithoutMeridiem", "7:30", "7:30"},
        NormalizeCase{"hourThirteen", "13:00 pm", "13:00 pm"},
        NormalizeCase{"minuteSixty", "7:60 pm", "7:60 pm"},
        NormalizeCase{"decimal", "3.14", "three point one four"},
        NormalizeCase{"decimalBelowOne", "0.5", "zero point five"},
        NormalizeCase{"dottedSequence", "1.2.3", "1.2.3"},
        NormalizeCase{"ordinalCompound", "21st", "twenty first"},
        NormalizeCase{"ordinalThird", "3rd", "third"},
        NormalizeCase{"ordinalEleventh", "11th", "eleventh"},
        NormalizeCase{"ordinalWrongSuffix", "2th", "2th"},
        NormalizeCase{"ordinalTeenWrongSuffix", "11st", "11st"},
        NormalizeCase{"ordinalUpperCase", "1ST", "1ST"},
        NormalizeCase{"leadingZero", "007", "zero zero seven"},
        NormalizeCase{"loneZero", "0", "zero"},
        NormalizeCase{"cardinal", "42", "forty two"},
        NormalizeCase{"year", "2024", "two thousand twenty four"},
        NormalizeCase{"minusAtStart", "-5", "minus five"},
        NormalizeCase{"minusAfterSpace", "from -3.5 up", "from minus three point five up"},
        NormalizeCase{"minusInBrackets", "(-5)", "(minus five)"},
        NormalizeCase{"hyphenBetweenNumbers", "5-6", "five-six"},
        NormalizeCase{"hyphenAfterWord", "x-5", "x-five"},
        NormalizeCase{"commaGrouped", "1,000", "1,000"},
        NormalizeCase{"paperSize", "A4", "A4"},
        NormalizeCase{"mp3", "mp3", "mp3"},
        NormalizeCase{"threeD", "3D", "3D"},
        NormalizeCase{"decade", "1990s", "1990s"},
        NormalizeCase{"beyond64Bits", "99999999999999999999", "99999999999999999999"},
        NormalizeCase{"tenToThe18", "1000000000000000000", "1000000000000000000"},
        NormalizeCase{"currency", "$3.50", "$three point five zero"},
        NormalizeCase{"noDigits", "na\u00efve caf\u00e9 \u2014 don't", "na\u00efve caf\u00e9 \u2014 don't"},
        NormalizeCase{"otherScriptDigitsStay", "\u0663 items", "\u0663 items"},
        NormalizeCase{"afterMultiByteText", "\u00e9 5 and \U0001F600 12", "\u00e9 five and \U0001F600 twelve"},
        NormalizeCase{"severalRulesInOneText", "At 7:05 pm on the 3rd, 2 of 007 paid 1.5",
                      "At seven oh five p m on the third, two of zero zero seven paid one point five"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnglishInitialismsTest, readsOnlyTheListedWordsAsWritten) {
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(overrides, (std::unordered_set<std::string>{"AI", "US"}));
    EXPECT_FALSE(overrides.contains("us"));
}

}  // namespace
}  // namespace sonalith
