/*
 * Tests SayAsInterpreter::interpret with one parameterised test run over case tables, one table
 * per interpretation kind, plus a separate table for yearWords. Each case gives a kind, content,
 * an optional format and the expected words, and the test name is taken from the case. Across the
 * tables, content that a kind cannot read comes back unchanged rather than half-converted. The
 * exceptions are digits and telephone, which drop every non-digit.
 */
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

// One row of a table; name becomes the gtest case name, so it must be a non-empty identifier of
// letters, digits or underscores and unique within its instantiation.
struct SayAsCase {
    const char* name;
    std::string interpretAs;
    std::string content;
    // An empty optional means no format is passed at all, which is not the same as passing an
    // empty string.
    std::optional<std::string> format;
    std::string words;
};

class SayAsInterpreterTest : public ::testing::TestWithParam<SayAsCase> {};

TEST_P(SayAsInterpreterTest, readsTheContentAsAsked) {
    const SayAsCase& say = GetParam();
    // The view points into the parameter's own string, which outlives the interpret call, so the
    // view stays valid.
    const std::optional<std::string_view> format = say.format ? std::optional<std::string_view>(*say.format) : std::nullopt;
    EXPECT_EQ(SayAsInterpreter::interpret(say.content, say.interpretAs, format), say.words);
}

// Generic lambda shared by every instantiation below; it turns each case's name into its test
// name.
const auto name = [](const auto& info) { return std::string(info.param.name); };

// Kind names are trimmed and matched regardless of case ("  Cardinal "), and a known kind trims
// its content (" 7 "). An unknown kind returns the content untouched, surrounding spaces included.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SayAsInterpreterTest,
    ::testing::Values(SayAsCase{"kindCapitalisedAndPadded", "  Cardinal ", "42", {}, "forty-two"},
                      SayAsCase{"numberIsCardinal", "number", " 7 ", {}, "seven"},
                      SayAsCase{"unknownKindKeepsContentUntrimmed", "verbatim", "  x  ", {}, "  x  "},
                      SayAsCase{"spellOutIsCharacters", "spell-out", "USA", {}, "U S A"}),
    name);

// A cardinal may carry comma groups and a leading minus, and one point reads as a decimal with the
// fraction digit by digit ("05" gives "zero five"). A trailing point is dropped. Values past 64
// bits, a second hyphen or point, letters and non-ASCII numerals such as ½ come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cardinal, SayAsInterpreterTest,
    ::testing::Values(SayAsCase{"fortyTwo", "cardinal", "42", {}, "forty-two"},
                      SayAsCase{"zero", "cardinal", "0", {}, "zero"},
                      SayAsCase{"grouped", "cardinal", "1,234", {}, "one thousand two hundred thirty-four"},
                      SayAsCase{"negative", "cardinal", "-5", {}, "minus five"},
                      SayAsCase{"twoHyphensUnchanged", "cardinal", "12-34", {}, "12-34"},
                      SayAsCase{"lettersUnchanged", "cardinal", "abc", {}, "abc"},
                      SayAsCase{"beyond64BitsUnchanged", "cardinal", std::string(20, '9'), {}, std::string(20, '9')},
                      SayAsCase{"vulgarFractionUnchanged", "cardinal", "\u00bd", {}, "\u00bd"},
                      SayAsCase{"onePointReadsAsDecimal", "cardinal", "3.5", {}, "three point five"},
                      SayAsCase{"negativeDecimal", "cardinal", "-12.05", {}, "minus twelve point zero five"},
                      SayAsCase{"severalPointsUnchanged", "cardinal", "1.2.3", {}, "1.2.3"},
                      SayAsCase{"trailingPointIsNotADecimal", "cardinal", "42.", {}, "forty-two"}),
    name);

// The leading number is read and its suffix ("rd") and sign dropped, and only the last word turns
// ordinal ("one hundred twelfth"). At 10^18 the formatter gives grouped digits, so "th" is
// appended to them; content with no digits is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Ordinal, SayAsInterpreterTest,
    ::testing::Values(SayAsCase{"compound", "ordinal", "21", {}, "twenty-first"},
                      SayAsCase{"hundredTwelfth", "ordinal", "112", {}, "one hundred twelfth"},
                      SayAsCase{"hundredEleventh", "ordinal", "111", {}, "one hundred eleventh"},
                      SayAsCase{"hundredth", "ordinal", "100", {}, "one hundredth"},
                      SayAsCase{"twentieth", "ordinal", "20", {}, "twentieth"},
                      SayAsCase{"twentyFourth", "ordinal", "24", {}, "twenty-fourth"},
                      SayAsCase{"withSuffix", "ordinal", "3rd", {}, "third"},
                      SayAsCase{"zeroth", "ordinal", "0", {}, "zeroth"},
                      SayAsCase{"signDropped", "ordinal", "-2", {}, "second"},
                      SayAsCase{"digitsAboveTheWords", "ordinal", "1000000000000000000", {}, "1,000,000,000,000,000,000th"},
                      SayAsCase{"noNumberUnchanged", "ordinal", "first", {}, "first"}),
    name);

// Digits and telephone read each ASCII digit in turn and discard everything else, so "abc" gives
// "" rather than itself. Characters separates grapheme clusters with single spaces, so a space in
// the content becomes its own item ("A B" gives "A", " ", "B", hence three spaces), and an e with
// a combining accent stays one item.
INSTANTIATE_TEST_SUITE_P(
    DigitsAndCharacters, SayAsInterpreterTest,
    ::testing::Values(SayAsCase{"digits", "digits", "2024", {}, "two zero two four"},
                      SayAsCase{"digitsAmongLetters", "digits", "a1b2", {}, "one two"},
                      SayAsCase{"noDigitsIsEmpty", "digits", "abc", {}, ""},
                      SayAsCase{"telephone", "telephone", "555-0100", {}, "five five five zero one zero zero"},
                      SayAsCase{"telephoneInternational", "telephone", "+1 (555) 010", {}, "one five five five zero one zero"},
                      SayAsCase{"characters", "characters", "USA", {}, "U S A"},
                      SayAsCase{"charactersKeepSpaces", "characters", "A B", {}, "A   B"},
                      SayAsCase{"charactersKeepClusters", "characters", "e\u0301x", {}, "e\u0301 x"}),
    name);

// Parts split on slash, dash or dot, and the format letters, in any case, name their order; with
// no format or an unknown one, three parts read as month, day, year. For example, "2023-12-25"
// without a format takes 2023 as a month, fails the range check and comes back unchanged. Days
// read as ordinals and years through yearWords.
INSTANTIATE_TEST_SUITE_P(
    Date, SayAsInterpreterTest,
    ::testing::Values(
        SayAsCase{"monthDayYear", "date", "12/25/2023", {}, "December twenty-fifth twenty twenty-three"},
        SayAsCase{"dayMonthYearUpper", "date", "25/12/2023", "DMY", "twenty-fifth December twenty twenty-three"},
        SayAsCase{"yearMonthDay", "date", "2023-12-25", "ymd", "twenty twenty-three December twenty-fifth"},
        SayAsCase{"isoWithoutFormatUnchanged", "date", "2023-12-25", {}, "2023-12-25"},
        SayAsCase{"monthDay", "date", "7/4", "md", "July fourth"},
        SayAsCase{"dayMonth", "date", "4.7", "dm", "fourth July"},
        SayAsCase{"yearOnly", "date", "1905", "y", "nineteen oh five"},
        SayAsCase{"monthOnly", "date", "7", "m", "July"},
        SayAsCase{"dayOnly", "date", "5", "d", "fifth"},
        SayAsCase{"unknownFormatIsMdy", "date", "1/2/2003", "xyz", "January second two thousand three"},
        SayAsCase{"tooFewComponentsUnchanged", "date", "12/25", {}, "12/25"},
        SayAsCase{"monthOutOfRangeUnchanged", "date", "13/01/2020", {}, "13/01/2020"},
        SayAsCase{"noDigitsUnchanged", "date", "tomorrow", {}, "tomorrow"}),
    name);

// "h:mm" reads hour then minutes: ":00" becomes "o'clock", a minute under ten takes "oh", and
// seconds are ignored. Any am/pm text leaves the whole content unchanged. Minutes marked ' and
// seconds marked " form a duration with singular units for one, and a zero duration stays as
// written.
INSTANTIATE_TEST_SUITE_P(
    Time, SayAsInterpreterTest,
    ::testing::Values(SayAsCase{"oClock", "time", "9:00", {}, "nine o'clock"},
                      SayAsCase{"minutes", "time", "10:45", {}, "ten forty-five"},
                      SayAsCase{"ohMinutes", "time", "7:05", {}, "seven oh five"},
                      SayAsCase{"secondsIgnored", "time", "7:30:15", {}, "seven thirty"},
                      SayAsCase{"meridiemUnchanged", "time", "3:30 pm", {}, "3:30 pm"},
                      SayAsCase{"noColonUnchanged", "time", "noon", {}, "noon"},
                      SayAsCase{"duration", "time", "2'30\"", {}, "two minutes thirty seconds"},
                      SayAsCase{"oneMinute", "time", "1'", {}, "one minute"},
                      SayAsCase{"oneSecond", "time", "1\"", {}, "one second"},
                      SayAsCase{"zeroDurationUnchanged", "time", "0'0\"", {}, "0'0\""}),
    name);

// The numerator reads as a cardinal and the denominator as an ordinal, plural unless the numerator
// is one ("zero fifths", "two firsts"). Two and four use half and quarter. A whole part before a
// space or plus joins with "and". A zero denominator or a second slash leaves the content
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Fraction, SayAsInterpreterTest,
    ::testing::Values(SayAsCase{"half", "fraction", "1/2", {}, "one half"},
                      SayAsCase{"halves", "fraction", "3/2", {}, "three halves"},
                      SayAsCase{"quarter", "fraction", "1/4", {}, "one quarter"},
                      SayAsCase{"quarters", "fraction", "3/4", {}, "three quarters"},
                      SayAsCase{"third", "fraction", "1/3", {}, "one third"},
                      SayAsCase{"eighths", "fraction", "3/8", {}, "three eighths"},
                      SayAsCase{"firsts", "fraction", "2/1", {}, "two firsts"},
                      SayAsCase{"zeroFifths", "fraction", "0/5", {}, "zero fifths"},
                      SayAsCase{"mixed", "fraction", "2 1/2", {}, "two and one half"},
                      SayAsCase{"mixedWithPlus", "fraction", "2+1/2", {}, "two and one half"},
                      SayAsCase{"zeroDenominatorUnchanged", "fraction", "5/0", {}, "5/0"},
                      SayAsCase{"threePartsUnchanged", "fraction", "1/2/3", {}, "1/2/3"}),
    name);

struct YearCase {
    int64_t year;
    const char* words;
};

// The cases show a year split into two-digit pairs ("nineteen eighty-four"), with "oh" before a
// single-digit second pair and "hundred" for a zero second pair. Years 2000 to 2009, round
// thousands, three-digit years and 10000 read as plain cardinals.
TEST(SayAsYearTest, readsYearsAsSpoken) {
    const std::vector<YearCase> years{
        {2000, "two thousand"},      {2007, "two thousand seven"},   {1900, "nineteen hundred"},
        {2100, "twenty-one hundred"}, {999, "nine hundred ninety-nine"}, {1984, "nineteen eighty-four"},
        {2010, "twenty ten"},        {1905, "nineteen oh five"},     {10000, "ten thousand"},
        // Round thousands read as cardinals rather than "ten hundred" or "thirty hundred".
        {1000, "one thousand"},      {3000, "three thousand"},       {9000, "nine thousand"},
    };
    // Streaming the year into the assertion makes a failure name the row that broke.
    for (const YearCase& year : years) EXPECT_EQ(SayAsInterpreter::yearWords(year.year), year.words) << year.year;
}

}  // namespace
}  // namespace sonalith
