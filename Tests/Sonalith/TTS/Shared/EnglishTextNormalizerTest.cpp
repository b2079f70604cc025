/*
 * Tests EnglishTextNormalizer::normalize on a table of texts and expected outputs, and checks that
 * the initialism override set holds exactly two entries. The table shows which digit forms are
 * spelled out: clock times with am or pm, decimals, ordinals with the right lower-case suffix,
 * plain integers and a leading minus. It also shows which are kept as written. Spelled numbers
 * here use spaces, not hyphens ("forty two").
 */
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"

#include <gtest/gtest.h>

#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"

namespace sonalith {
namespace {

struct EnglishNormalizeCase {
    const char* name;
    std::string text;
    std::string normalized;
};

class EnglishTextNormalizerTest : public ::testing::TestWithParam<EnglishNormalizeCase> {};

TEST_P(EnglishTextNormalizerTest, spellsTheDigitsTheRulesAccept) {
    EXPECT_EQ(EnglishTextNormalizer::normalize(GetParam().text), GetParam().normalized);
}

// Times without am/pm, or with an hour or minute out of range, stay as written, and am/pm becomes
// spaced lower-case letters whatever its dots or case. A leading zero makes each digit read alone
// ("007"). Minus is read only at the start, after a space or after a bracket; between numbers or
// after a word the hyphen stays ("5-6" gives "five-six"). Comma groups, digits joined to letters,
// values from 10^18 up and non-ASCII digits are left alone, and "$" stays in place.
INSTANTIATE_TEST_SUITE_P(
    Rules, EnglishTextNormalizerTest,
    ::testing::Values(
        EnglishNormalizeCase{"meridiemPm", "7:05 pm", "seven oh five p m"},
        EnglishNormalizeCase{"meridiemDottedUpper", "12:00 A.M.", "twelve o'clock a m"},
        EnglishNormalizeCase{"meridiemAttached", "10:45am", "ten forty five a m"},
        EnglishNormalizeCase{"clockWithoutMeridiem", "7:30", "7:30"},
        EnglishNormalizeCase{"hourThirteen", "13:00 pm", "13:00 pm"},
        EnglishNormalizeCase{"minuteSixty", "7:60 pm", "7:60 pm"},
        EnglishNormalizeCase{"decimal", "3.14", "three point one four"},
        EnglishNormalizeCase{"decimalBelowOne", "0.5", "zero point five"},
        EnglishNormalizeCase{"dottedSequence", "1.2.3", "1.2.3"},
        EnglishNormalizeCase{"ordinalCompound", "21st", "twenty first"},
        EnglishNormalizeCase{"ordinalThird", "3rd", "third"},
        EnglishNormalizeCase{"ordinalEleventh", "11th", "eleventh"},
        EnglishNormalizeCase{"ordinalWrongSuffix", "2th", "2th"},
        EnglishNormalizeCase{"ordinalTeenWrongSuffix", "11st", "11st"},
        EnglishNormalizeCase{"ordinalUpperCase", "1ST", "1ST"},
        EnglishNormalizeCase{"leadingZero", "007", "zero zero seven"},
        EnglishNormalizeCase{"loneZero", "0", "zero"},
        EnglishNormalizeCase{"cardinal", "42", "forty two"},
        EnglishNormalizeCase{"year", "2024", "two thousand twenty four"},
        EnglishNormalizeCase{"minusAtStart", "-5", "minus five"},
        EnglishNormalizeCase{"minusAfterSpace", "from -3.5 up", "from minus three point five up"},
        EnglishNormalizeCase{"minusInBrackets", "(-5)", "(minus five)"},
        EnglishNormalizeCase{"hyphenBetweenNumbers", "5-6", "five-six"},
        EnglishNormalizeCase{"hyphenAfterWord", "x-5", "x-five"},
        EnglishNormalizeCase{"commaGrouped", "1,000", "1,000"},
        EnglishNormalizeCase{"paperSize", "A4", "A4"},
        EnglishNormalizeCase{"mp3", "mp3", "mp3"},
        EnglishNormalizeCase{"threeD", "3D", "3D"},
        EnglishNormalizeCase{"decade", "1990s", "1990s"},
        EnglishNormalizeCase{"beyond64Bits", "99999999999999999999", "99999999999999999999"},
        EnglishNormalizeCase{"tenToThe18", "1000000000000000000", "1000000000000000000"},
        EnglishNormalizeCase{"currency", "$3.50", "$three point five zero"},
        EnglishNormalizeCase{"noDigits", "na\u00efve caf\u00e9 \u2014 don't", "na\u00efve caf\u00e9 \u2014 don't"},
        EnglishNormalizeCase{"otherScriptDigitsStay", "\u0663 items", "\u0663 items"},
        EnglishNormalizeCase{"afterMultiByteText", "\u00e9 5 and \U0001F600 12", "\u00e9 five and \U0001F600 twelve"},
        EnglishNormalizeCase{"severalRulesInOneText", "At 7:05 pm on the 3rd, 2 of 007 paid 1.5",
                      "At seven oh five p m on the third, two of zero zero seven paid one point five"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnglishInitialismsTest, readsOnlyTheListedWordsAsWritten) {
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    // Comparing whole sets means exactly these two words and nothing else.
    EXPECT_EQ(overrides, (std::unordered_set<std::string>{"AI", "US"}));
    // Lookup is by exact spelling, so the lower-case form is not an override.
    EXPECT_FALSE(overrides.contains("us"));
}

}  // namespace
}  // namespace sonalith
