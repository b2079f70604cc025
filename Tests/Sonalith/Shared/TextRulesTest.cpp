/*
 * Checks the UTF-8 and text-classification helpers of TextRules against hand-built byte strings.
 * The parameterised scalar walk runs each byte string through forEachScalar and compares the
 * decoded values and byte lengths, so malformed input shows how many bytes each U+FFFD replacement
 * takes. Separate tests fix the character sets behind isSpaceOrTab, isWhiteSpace and isLineBreak,
 * and the trimming, repair, blank and word-start-mark helpers built on them. A second
 * parameterised suite fixes which texts parseSignedDecimal accepts as whole signed 64-bit decimals
 * and which give no value.
 */
#include "Sonalith/Shared/TextRules.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace sonalith {
namespace {

using namespace std::string_literals;

// One decoding expectation: the input bytes and, position by position, the scalar value and byte
// length forEachScalar should report; the two vectors run in step.
struct ScalarCase {
    // Becomes the generated test name, so googletest needs it to be unique and made only of
    // letters, digits and underscores.
    const char* name;
    std::string bytes;
    std::vector<char32_t> scalars;
    std::vector<size_t> lengths;
};

class TextRulesScalarTest : public ::testing::TestWithParam<ScalarCase> {};

// The callback's size_t argument goes unused; whole vectors are compared, so a walk that skips,
// merges or splits a sequence fails on count as well as on value.
TEST_P(TextRulesScalarTest, walksEveryScalarAndMalformedMaximalSubparts) {
    std::vector<char32_t> scalars;
    std::vector<size_t> lengths;
    TextRules::forEachScalar(GetParam().bytes, [&](const TextRules::Scalar& scalar, size_t) {
        scalars.push_back(scalar.value);
        lengths.push_back(scalar.length);
    });
    EXPECT_EQ(scalars, GetParam().scalars);
    EXPECT_EQ(lengths, GetParam().lengths);
}

// Worked cases: "allLengths" is C3 A9, then E2 96 81, then F0 9F 98 80, giving 0xE9, 0x2581 and
// 0x1F600 with lengths 2, 3 and 4. The s suffix on "nul" keeps the embedded zero byte, which a
// plain literal would end at. ED A0 80 would encode a surrogate, so each byte is replaced alone
// (lengths 1, 1, 1). C0 never starts a valid sequence, so the overlong pair also gives two
// one-byte replacements. A sequence cut by the end of input still becomes one three-byte
// replacement.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextRulesScalarTest,
    ::testing::Values(ScalarCase{"ascii", "ab", {U'a', U'b'}, {1, 1}},
                      ScalarCase{"allLengths", "\xC3\xA9\xE2\x96\x81\xF0\x9F\x98\x80", {0xE9, 0x2581, 0x1F600}, {2, 3, 4}},
                      ScalarCase{"nul", "a\0b"s, {U'a', 0, U'b'}, {1, 1, 1}},
                      ScalarCase{"strayTrailByte", "\x80x", {0xFFFD, U'x'}, {1, 1}},
                      // A lead byte and one right trail byte, then a break: one replacement for both.
                      ScalarCase{"truncatedSequence", "\xE2\x96x", {0xFFFD, U'x'}, {2, 1}},
                      ScalarCase{"truncatedAtTheEnd", "\xF0\x9F\x98", {0xFFFD}, {3}},
                      ScalarCase{"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {1, 1, 1}},
                      ScalarCase{"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}, {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed byte is reported as 0xFFFD in the walk above, so the value alone cannot tell it from
// a genuine encoded U+FFFD; isValid is what separates them.
TEST(TextRules, malformedScalarsSayTheyAre) {
    EXPECT_FALSE(TextRules::scalarAt("\xFF", 0).isValid);
    EXPECT_TRUE(TextRules::scalarAt("\xEF\xBF\xBD", 0).isValid);  // a real U+FFFD
}

// Tab and the space separators, including the ends of the U+2000 to U+200A range, are accepted.
// Line breaks, zero-width characters and U+180E are refused. std::hex makes a failure print the
// scalar in hex.
TEST(TextRules, spacesAndTabsAreTheSpaceSeparatorsAndTabOnly) {
    for (char32_t c : {U' ', U'\t', char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A},
                       char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
        EXPECT_TRUE(TextRules::isSpaceOrTab(c)) << std::hex << static_cast<uint32_t>(c);
    }
    for (char32_t c : {U'\n', U'\r', U'\v', U'\f', char32_t{0x85}, char32_t{0x2028}, char32_t{0x200B},
                       char32_t{0x180E}, char32_t{0xFEFF}, U'x'}) {
        EXPECT_FALSE(TextRules::isSpaceOrTab(c)) << std::hex << static_cast<uint32_t>(c);
    }
}

// isWhiteSpace is the space set plus the line breaks (LF, CR, VT, FF, U+0085, U+2028, U+2029); NUL
// and the zero-width characters stay out.
TEST(TextRules, whiteSpaceAddsTheLineBreaks) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2028},
                       char32_t{0x2029}, char32_t{0x3000}}) {
        EXPECT_TRUE(TextRules::isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
    }
    for (char32_t c : {char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}, char32_t{0}, U'x'}) {
        EXPECT_FALSE(TextRules::isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
    }
}

// Trimming works only from the two ends. A line break stops it, so the "\n" on both sides survives
// even with spaces beyond it. An input that is all spaces trims to empty. A malformed byte ends
// trimming like any other content.
TEST(TextRules, trimsSpacesAndTabsButKeepsLineBreaks) {
    EXPECT_EQ(TextRules::trimmedSpacesAndTabs(" \t\u00A0hello world\u3000 "), "hello world");
    EXPECT_EQ(TextRules::trimmedSpacesAndTabs("\u2009\nhello\n\u202F"), "\nhello\n");
    EXPECT_EQ(TextRules::trimmedSpacesAndTabs("\u00A0 \t"), "");
    EXPECT_EQ(TextRules::trimmedSpacesAndTabs(""), "");
    EXPECT_EQ(TextRules::trimmedSpacesAndTabs(" \xFF "), "\xFF");  // a malformed byte is content
}

// trimmedSpacesAndTabs stops at the final "\n", so the space before it stays. trimmedWhiteSpace
// also strips line breaks, VT, FF, U+0085, U+2028 and U+2029, but keeps the interior tab.
TEST(TextRules, trimsSpacesOrAllWhiteSpace) {
    EXPECT_EQ(TextRules::trimmedSpacesAndTabs("\t\u3000a  b \n"), "a  b \n");
    EXPECT_EQ(TextRules::trimmedWhiteSpace("\r\n\u0085\u2028 a\tb\u000b\u000c\u2029"), "a\tb");
    EXPECT_EQ(TextRules::trimmedWhiteSpace(" \t\n"), "");
    EXPECT_EQ(TextRules::trimmedWhiteSpace("\xFF\n"), "\xFF");  // a malformed byte is content
}

// Tab and no-break space count as spaces, not as breaks.
TEST(TextRules, lineBreaksAreTheSevenBreakingScalars) {
    for (char32_t c : {U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u2028', U'\u2029'}) {
        EXPECT_TRUE(TextRules::isLineBreak(c)) << static_cast<uint32_t>(c);
    }
    for (char32_t c : {U' ', U'\t', U'\u00A0', U'a'}) EXPECT_FALSE(TextRules::isLineBreak(c));
}

// appendScalar writes 1-, 2- and 4-byte sequences and puts U+FFFD in place of a surrogate (0xD800)
// or a value past U+10FFFF (0x110000) rather than failing. isValidUtf8 refuses a sequence cut at
// the end, an encoded surrogate, an overlong form, a bad byte after ten ASCII digits, and F4 90 80
// 80, which would decode above U+10FFFF.
TEST(TextRules, encodesAndValidatesUtf8) {
    std::string built;
    for (char32_t c : {U'a', U'\u00e9', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) TextRules::appendScalar(built, c);
    EXPECT_EQ(built, "a\u00e9\U0001F600\uFFFD\uFFFD");  // a surrogate and a value past U+10FFFF
    EXPECT_TRUE(TextRules::isValidUtf8("plain ASCII over eight bytes \u00e9\U0001F600"));
    for (const std::string& bad : {"a\xc3"s, "\xed\xa0\x80"s, "\xc0\xaf"s, "0123456789\xff"s, "\xf4\x90\x80\x80"s}) {
        EXPECT_FALSE(TextRules::isValidUtf8(bad)) << bad;
    }
    EXPECT_EQ(TextRules::repairedUtf8("ok \u00e9"), "ok \u00e9");
    // The literal is split because a hex escape reads every following hex digit, and "\x82b" would
    // be one escape. E2 82 is a lead and one trail byte cut short by 'b', so both bytes become a
    // single U+FFFD.
    EXPECT_EQ(TextRules::repairedUtf8("a\xe2\x82" "b\xff"), "a\uFFFDb\uFFFD");  // one U+FFFD per maximal subpart
}

// Empty text counts as blank; otherwise every scalar must pass isWhiteSpace, and a malformed byte
// does not.
TEST(TextRules, blankMeansOnlyWhiteSpace) {
    EXPECT_TRUE(TextRules::isBlank(""));
    EXPECT_TRUE(TextRules::isBlank(" \t\r\n\u00A0\u2028\u3000"));
    EXPECT_FALSE(TextRules::isBlank(" \u200B "));  // zero width space is not white space
    EXPECT_FALSE(TextRules::isBlank(" . "));
    EXPECT_FALSE(TextRules::isBlank("\xFF"));
}

// A word start is U+2581 or a plain ASCII space, not a no-break space. withoutWordStart removes at
// most one leading mark and leaves unmarked text unchanged.
TEST(TextRules, wordStartMarks) {
    EXPECT_TRUE(TextRules::startsWord("\u2581hel"));
    EXPECT_TRUE(TextRules::startsWord(" hel"));
    EXPECT_FALSE(TextRules::startsWord("lo"));
    EXPECT_FALSE(TextRules::startsWord("\u00A0lo"));
    EXPECT_EQ(TextRules::withoutWordStart("\u2581hel"), "hel");
    EXPECT_EQ(TextRules::withoutWordStart(" hel"), "hel");
    EXPECT_EQ(TextRules::withoutWordStart("\u2581\u2581x"), "\u2581x");
    EXPECT_EQ(TextRules::withoutWordStart("lo"), "lo");
    // Every U+2581 becomes a space, including the one at the end.
    EXPECT_EQ(TextRules::replacingWordStartMarks("\u2581hel" "lo\u2581world\u2581"), " hello world ");
    EXPECT_EQ(TextRules::replacingWordStartMarks("plain"), "plain");
}

// Only U+0020 turns into U+2581; tab and no-break space pass through.
TEST(TextRules, markingWordStartsTurnsOnlyPlainSpacesIntoMarks) {
    EXPECT_EQ(TextRules::markingWordStarts(" hello\tbig\u00A0world "), "\u2581hello\tbig\u00A0world\u2581");
}

// A nullopt value means the text must be refused.
struct SignedDecimalCase {
    const char* name;
    std::string text;
    std::optional<int64_t> value;
};

class TextRulesDecimalTest : public ::testing::TestWithParam<SignedDecimalCase> {};

TEST_P(TextRulesDecimalTest, readsWholeSignedDecimalsWithin64Bits) {
    EXPECT_EQ(TextRules::parseSignedDecimal(GetParam().text), GetParam().value) << GetParam().text;
}

// The smallest value is accepted even though its magnitude, 9223372036854775808, is refused as
// overflow when positive. "-0" and leading zeros are fine. A sign alone, two signs, surrounding
// spaces, a fraction and a hex prefix are refused, as are a digit outside ASCII and an embedded
// NUL. For that NUL the s suffix keeps the zero byte, and the split literal stops "\0" and "2"
// reading as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextRulesDecimalTest,
    ::testing::Values(SignedDecimalCase{"zero", "0", 0}, SignedDecimalCase{"plus", "+5", 5}, SignedDecimalCase{"minus", "-5", -5},
                      SignedDecimalCase{"leadingZeros", "007", 7}, SignedDecimalCase{"minusZero", "-0", 0},
                      SignedDecimalCase{"beyond32Bits", "2147483648", int64_t{2147483648}},
                      SignedDecimalCase{"largest", "9223372036854775807", INT64_MAX},
                      SignedDecimalCase{"smallest", "-9223372036854775808", INT64_MIN},
                      SignedDecimalCase{"overflow", "9223372036854775808", std::nullopt},
                      SignedDecimalCase{"underflow", "-9223372036854775809", std::nullopt},
                      SignedDecimalCase{"empty", "", std::nullopt}, SignedDecimalCase{"signOnly", "-", std::nullopt},
                      SignedDecimalCase{"twoSigns", "+-5", std::nullopt}, SignedDecimalCase{"leadingSpace", " 5", std::nullopt},
                      SignedDecimalCase{"trailingSpace", "5 ", std::nullopt}, SignedDecimalCase{"fraction", "1.0", std::nullopt},
                      SignedDecimalCase{"hex", "0x10", std::nullopt}, SignedDecimalCase{"nulInside", "1\0"s "2", std::nullopt},
                      SignedDecimalCase{"otherDigits", "\u0661", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
