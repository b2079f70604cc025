/*
 * Exercises TextPattern, a regular-expression wrapper whose icuWhitespace class the tests splice
 * into their own patterns. The tests check exactly which characters that class covers, that match
 * positions come back as byte offsets into UTF-8 text, that invalid bytes and empty matches pass
 * without error, and that a pattern that cannot compile throws invalid_argument quoting itself.
 */
#include "Sonalith/TTS/Shared/TextPattern.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace sonalith {
namespace {

// The class text is kept as a string so each pattern can add a quantifier, as kSpace + "+" does
// for a run.
const std::string kSpace(TextPattern::icuWhitespace);

struct WhitespaceCase {
    const char* name;
    std::string text;
    std::string collapsed;
};

class TextPatternWhitespaceTest : public ::testing::TestWithParam<WhitespaceCase> {};

// The whitespace class is ICU's: the Unicode separators and four controls, not vertical tab
// or U+0085, which PCRE2's own "\s" would take.
TEST_P(TextPatternWhitespaceTest, collapsesExactlyTheIcuWhitespace) {
    // Static, so the pattern is compiled once and shared by every parameter run.
    static const TextPattern run(kSpace + "+");
    EXPECT_EQ(run.replacingAll(GetParam().text, "_"), GetParam().collapsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextPatternWhitespaceTest,
    ::testing::Values(WhitespaceCase{"controls", "a\t\n\f\rb", "a_b"},
                      WhitespaceCase{"separators", "a\u00a0\u2003\u2028\u2029b", "a_b"},
                      WhitespaceCase{"verticalTabStays", "a\vb", "a\vb"},
                      WhitespaceCase{"nextLineStays", "a\u0085b", "a\u0085b"},
                      WhitespaceCase{"zeroWidthSpaceIsNoSeparator", "a\u200bb", "a\u200bb"},
                      WhitespaceCase{"runsAtBothEnds", "  a  b  ", "_a_b_"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextPatternTest, reportsGroupsAsByteRanges) {
    const TextPattern sentence("([.!?])" + kSpace + "+");
    const std::string text = "Caf\u00e9. Ok!\u3000Go";
    const auto matches = sentence.findAll(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(text.substr(matches[0].groups[0].begin, 1), ".");
    EXPECT_EQ(matches[0].whole.begin, 5u);  // after the two bytes of "é"
    EXPECT_EQ(text.substr(matches[1].whole.begin, matches[1].whole.end - matches[1].whole.begin), "!\u3000");
}

// The 0xff 0xfe pair and the lone trailing 0xc3 stay as they are while the valid "bb" between them
// becomes "B".
TEST(TextPatternTest, invalidUtf8NeverMatchesAndNeverFails) {
    const TextPattern word("b+");
    EXPECT_EQ(word.replacingAll("a\xff\xfe" "bb\xc3", "B"), "a\xff\xfe" "B\xc3");
}

// "x*" matches empty before, between and after the two é characters, giving three insertions;
// stepping by whole characters keeps each two-byte é intact.
TEST(TextPatternTest, emptyMatchesMoveOnByWholeCharacters) {
    const TextPattern nothing("x*");
    EXPECT_EQ(nothing.replacingAll("\u00e9\u00e9", "-"), "-\u00e9-\u00e9-");
}

TEST(TextPatternTest, aRejectedPatternNamesItself) {
    EXPECT_THAT([] { TextPattern("([a"); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("regular expression \"([a\"")));
}

}  // namespace
}  // namespace sonalith
