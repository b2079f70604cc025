/*
 * Checks three StringUtils helpers. levenshteinDistance counts insertions, deletions and
 * substitutions, with no transpositions, over vectors of equatable elements and over UTF-8 text.
 * For text it compares user-perceived characters and treats canonically equivalent forms as equal.
 * parseInt64 accepts only a whole ASCII decimal with an optional sign that fits in int64.
 * replacingAll replaces non-overlapping matches from left to right without searching the text it
 * has inserted.
 */
#include "Sonalith/Shared/StringUtils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {
namespace {

struct DistanceCase {
    const char* name;
    std::string a;
    std::string b;
    std::int64_t distance;
};

class LevenshteinTextTest : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(LevenshteinTextTest, countsEditsOfUserPerceivedCharacters) {
    // Distance is symmetric, so each pair is checked both ways.
    EXPECT_EQ(StringUtils::levenshteinDistance(GetParam().a, GetParam().b), GetParam().distance);
    EXPECT_EQ(StringUtils::levenshteinDistance(GetParam().b, GetParam().a), GetParam().distance);
}

// kitten to sitting takes three edits: substitute k and e, then insert g. ab against ba is 2
// because swapping neighbours costs two substitutions. A precomposed é equals e plus a combining
// accent, so cafés against cafe plus an accent differs only by the s. A pair of regional
// indicators forms one flag, so two different flags are one substitution.
INSTANTIATE_TEST_SUITE_P(
    Texts, LevenshteinTextTest,
    ::testing::Values(DistanceCase{"bookBack", "book", "back", 2}, DistanceCase{"flawLawn", "flaw", "lawn", 2},
                      DistanceCase{"emptyAndThree", "", "abc", 3}, DistanceCase{"bothEmpty", "", "", 0},
                      DistanceCase{"kittenSitting", "kitten", "sitting", 3},
                      DistanceCase{"noTransposition", "ab", "ba", 2},
                      DistanceCase{"precomposedVersusCombining", "\u00e9", "e\u0301", 0},
                      DistanceCase{"wordWithEquivalentAccent", "caf\u00e9s", "cafe\u0301", 1},
                      DistanceCase{"accentIsOneCharacter", "e\u0301", "e", 1},
                      DistanceCase{"flagIsOneCharacter", "\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", 1},
                      DistanceCase{"cyrillic", "\u043a\u043e\u0442", "\u043a\u0438\u0442", 1},
                      // Carriage return and line feed are one character, whichever path a text takes.
                      DistanceCase{"crlfIsOneCharacter", "a\r\nb", "a\nb", 1},
                      DistanceCase{"asciiAgainstAccent", "cafe", "cafe\u0301", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringUtilsTest, levenshteinOverAnyEquatableElements) {
    const std::vector<int> first{1, 2, 3, 4};
    const std::vector<int> second{1, 3, 4, 5};
    // {1,2,3,4} becomes {1,3,4,5} by deleting 2 and appending 5, a distance of 2. Against an empty
    // vector, the distance is the other vector's length.
    EXPECT_EQ(StringUtils::levenshteinDistance(first, second), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, second), 4);
    EXPECT_EQ(StringUtils::levenshteinDistance(first, std::vector<int>{}), 4);
}

TEST(StringUtilsTest, parsesWholeSignedDecimalsWithinSixtyFourBits) {
    // -0 parses as 0 and leading zeros are allowed. One past either limit, a 20-digit number, a
    // non-ASCII digit, and any space, point or doubled sign give no value.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"42", 42},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"\u0663", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(StringUtils::parseInt64(text), value) << text;
}

struct ReplaceCase {
    const char* name;
    std::string text;
    std::string target;
    std::string replacement;
    std::string expected;
};

class ReplacingAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplacingAllTest, replacesEveryOccurrenceOnce) {
    const ReplaceCase& c = GetParam();
    EXPECT_EQ(StringUtils::replacingAll(c.text, c.target, c.replacement), c.expected);
}

// For aaa with target aa, the first match consumes two a's and the single a left over cannot
// match, so the result is ba. For ab with a replaced by aa, the result is aab, which shows the
// inserted text is not scanned again.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReplacingAllTest,
    ::testing::Values(ReplaceCase{"everyOccurrence", "a-b-c", "-", "+", "a+b+c"},
                      ReplaceCase{"longerReplacement", "\u2581a\u2581b", "\u2581", " ", " a b"},
                      ReplaceCase{"leftToRightWithoutOverlap", "aaa", "aa", "b", "ba"},
                      ReplaceCase{"replacementNotSearchedAgain", "ab", "a", "aa", "aab"},
                      ReplaceCase{"removal", "x@y@", "@", "", "xy"},
                      ReplaceCase{"absentTarget", "abc", "z", "y", "abc"},
                      // An empty target matches nowhere rather than between every two bytes.
                      ReplaceCase{"emptyTarget", "abc", "", "-", "abc"},
                      ReplaceCase{"emptyText", "", "a", "b", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
