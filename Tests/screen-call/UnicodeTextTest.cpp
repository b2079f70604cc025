/*
 * Checks the text helpers from UnicodeText.hpp on short literal strings. Boundaries and cuts are
 * counted in user-perceived characters rather than bytes, and trimming works at the ends only. It
 * also checks UTF-8 well-formedness and TextPattern searches in ICU regular-expression syntax,
 * where an invalid pattern raises a ScreenCallError naming both the pattern and ICU's error code.
 */
#include "screen-call/UnicodeText.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "screen-call/ScreenCallError.hpp"

namespace kest {
namespace {

// "e" with a combining acute accent is one character of three bytes.
const std::string accented = "e\u0301";

// Boundaries are byte offsets. For "a" + accented + "b" the bytes run 1 + 3 + 1, so the offsets
// are 0, 1, 4 and 5. In the four-byte "a" + accented, offset 2 falls inside the accented
// character, 4 is the end and still a boundary, and 5 lies past the end.
TEST(UnicodeTextTest, countsUserPerceivedCharacters) {
    EXPECT_EQ(characterBoundaries(""), (std::vector<std::size_t>{0}));
    EXPECT_EQ(characterBoundaries("ab"), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(characterBoundaries("a" + accented + "b"), (std::vector<std::size_t>{0, 1, 4, 5}));
    EXPECT_TRUE(isCharacterBoundary("a" + accented, 1));
    EXPECT_FALSE(isCharacterBoundary("a" + accented, 2));
    EXPECT_TRUE(isCharacterBoundary("a" + accented, 4));
    EXPECT_FALSE(isCharacterBoundary("a" + accented, 5));
}

TEST(UnicodeTextTest, cutsWholeCharacters) {
    // Five characters but eight bytes, so a count of five or more gives back the whole text, zero
    // gives an empty one, and each cut keeps the accent with its e.
    const std::string text = accented + accented + "xyz";
    EXPECT_EQ(firstCharacters(text, 2), accented + accented);
    EXPECT_EQ(firstCharacters(text, 9), text);
    EXPECT_EQ(lastCharacters(text, 4), accented + "xyz");
    EXPECT_EQ(lastCharacters(text, 5), text);
    EXPECT_EQ(lastCharacters(text, 0), "");
}

TEST(UnicodeTextTest, trimsWhitespaceAndPunctuationAtTheEndsOnly) {
    EXPECT_EQ(trimWhitespace(" \t+1 555 0142\n\u00A0"), "+1 555 0142");
    EXPECT_EQ(trimWhitespaceAndPunctuation(" Sales - San Francisco:  "), "Sales - San Francisco");
    // The guillemets, parentheses and "!" are all stripped as one run of punctuation at each end.
    EXPECT_EQ(trimWhitespaceAndPunctuation("\u00AB(call us!)\u00BB"), "call us");
    EXPECT_EQ(trimWhitespaceAndPunctuation(" .,;: "), "");
    // Symbols are not punctuation.
    EXPECT_EQ(trimWhitespaceAndPunctuation("+ Sales $"), "+ Sales $");
}

TEST(UnicodeTextTest, recognisesWellFormedUtf8) {
    EXPECT_TRUE(isWellFormedUtf8("Caf\u00e9 " + accented));
    // The text ends in a byte above 0x7F with no continuation bytes after it.
    EXPECT_FALSE(isWellFormedUtf8("Caf\xe9"));
}

TEST(TextPatternTest, searchesAnywhereWithIcuSyntax) {
    const TextPattern fax("(?i)\\bfax\\b");
    // (?i) lets "FAX" match, and \b needs a word edge after the x, which "faxes" lacks.
    EXPECT_TRUE(fax.isFound("Office FAX: 1"));
    EXPECT_FALSE(fax.isFound("faxes"));
}

TEST(TextPatternTest, badPatternIsReportedWhole) {
    // The message quotes the whole pattern and then ICU's error code name.
    EXPECT_THAT([] { TextPattern pattern("(unclosed"); },
                ::testing::ThrowsMessage<ScreenCallError>(::testing::StrEq(
                    "invalid text pattern \"(unclosed\": U_REGEX_MISMATCHED_PAREN")));
}

}  // namespace
}  // namespace kest
