/*
 * Tests for Supertonic3UnicodeProcessor. preprocess normalises punctuation, symbols, quotes and
 * whitespace, adds a closing stop when needed and wraps the result in language tags. encode runs
 * the tagged text through an indexer table to get ids padded or cut to 128, each with a mask row.
 * mask builds those rows from lengths alone.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace sonalith {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// `expected` excludes the tags, which the test adds around it.
struct PreprocessCase {
    const char* name;
    std::string text;
    std::string expected;  // between the "en" tags
};

class Supertonic3PreprocessTest : public ::testing::TestWithParam<PreprocessCase> {};

TEST_P(Supertonic3PreprocessTest, normalisesAndWraps) {
    // The wrapping uses the language code as given, here "<en>" and "</en>".
    EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(GetParam().text, "en"), "<en>" + GetParam().expected + "</en>");
}

// A final "." is added only when the text does not already end in "?", "!", an ellipsis, a closing
// quote or a closing bracket. Blank input stays empty with no stop. Only one space before
// punctuation is removed, so "a  ," keeps one space. The trailing stop goes after spelled-out
// signs such as "that is".
INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3PreprocessTest,
    ::testing::Values(
        PreprocessCase{"finalStopAdded", "Hello world", "Hello world."},
        PreprocessCase{"emptyStaysEmpty", "  \n ", ""},
        PreprocessCase{"questionMarkKept", "Ready?", "Ready?"},
        PreprocessCase{"cornerBracketKept", "\u300cYes\u300d", "\u300cYes\u300d"},
        PreprocessCase{"guillemetKept", "\u00abOui\u00bb", "\u00abOui\u00bb"},
        PreprocessCase{"spaceBeforePunctuationDropped", "Hello , world !", "Hello, world!"},
        PreprocessCase{"twoSpacesBeforeACommaLeaveOne", "a  ,b", "a ,b."},
        PreprocessCase{"dashesBecomeHyphens", "a\u2013b\u2014c", "a-b-c."},
        PreprocessCase{"signsSpelledOut", "me@home, e.g., i.e., now", "me at home, for example, that is, now."},
        PreprocessCase{"separatorsBecomeSpaces", "a_b[c]d|e/f#g\u2192h\u2190i", "a b c d e f g h i."},
        PreprocessCase{"signsRemoved", "\u00a9 2024 a\\b", "2024 ab."},
        PreprocessCase{"typographicQuotesMadePlain", "\u201cHi\u201d \u2018yo\u2019 `x", "\"Hi\"'yo'x."},
        PreprocessCase{"doubledQuotesCollapse", "\"\"\"x'''", "\"x'"},
        PreprocessCase{"pictographsFlagsAndSymbolsDropped", "Hi \U0001F600 there \U0001F1FA\U0001F1F8 \u2665 \u2605 \U0001F680",
                       "Hi there."},
        PreprocessCase{"fullWidthExclamationDecomposed", "Wow\uff01", "Wow!"},
        PreprocessCase{"ellipsisDecomposedNeedsNoStop", "Wait\u2026", "Wait..."},
        PreprocessCase{"nonBreakingHyphenStaysAHyphen", "a\u2011b", "a\u2010b."},
        PreprocessCase{"acuteAccentBecomesSpaceAndMark", "x\u00b4", "x \u0301."},
        PreprocessCase{"icuWhitespaceCollapses", "a\t\n\u3000\u2028b", "a b."},
        PreprocessCase{"verticalTabIsNoIcuWhitespace", "a\vb", "a\vb."}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a table where entry i holds i, so every code point below `size` encodes as itself.
std::vector<int64_t> identityIndexer(size_t size) {
    std::vector<int64_t> indexer(size);
    std::iota(indexer.begin(), indexer.end(), 0);
    return indexer;
}

// Widens each UTF-32 code point into an id, for building expected rows.
std::vector<int64_t> codePoints(const std::u32string& text) { return {text.begin(), text.end()}; }

TEST(Supertonic3UnicodeProcessorTest, encodesScalarsThroughTheTableAndPadsTo128) {
    // With 0x100 entries, any code point of 256 or more has no entry and encodes as -1.
    const Supertonic3UnicodeProcessor processor(identityIndexer(0x100));
    // The accented letter comes out as "e" followed by a combining accent, so encoding decomposes
    // it first.
    const auto encoded = processor.encode({"Hi \u00e9\u4e00"}, {"fr"});
    ASSERT_EQ(encoded.ids.size(), 1u);
    // "<fr>Hi e" fills positions 0 to 7, the accent goes in 8, the ideograph in 9, and ".</fr>" in
    // 10 to 15. That makes 16 real ids, then zeros up to 128.
    const std::vector<int64_t> head = codePoints(U"<fr>Hi e");
    std::vector<int64_t> expected(128, 0);
    std::copy(head.begin(), head.end(), expected.begin());
    expected[8] = -1;                          // the combining accent, beyond this table
    expected[9] = -1;                          // the ideograph, beyond the table
    const std::vector<int64_t> tail = codePoints(U".</fr>");
    std::copy(tail.begin(), tail.end(), expected.begin() + 10);
    EXPECT_EQ(encoded.ids[0], expected);
    std::vector<float> mask(128, 0.0f);
    // The mask has a 1 for each of those 16 positions and 0 for the padding.
    std::fill_n(mask.begin(), 16, 1.0f);
    EXPECT_EQ(encoded.mask, (std::vector<std::vector<std::vector<float>>>{{mask}}));
}

TEST(Supertonic3UnicodeProcessorTest, longTextIsCutTo128WithAFullMask) {
    const Supertonic3UnicodeProcessor processor(identityIndexer(0x80));
    const auto encoded = processor.encode({std::string(200, 'a')}, {"en"});
    ASSERT_EQ(encoded.ids[0].size(), 128u);
    // "<en>" takes positions 0 to 3, so positions 4 to 127 hold 124 of the 200 letters.
    EXPECT_EQ(encoded.ids[0][127], 'a');  // the closing tag is cut off
    EXPECT_EQ(encoded.mask[0][0], std::vector<float>(128, 1.0f));
}

TEST(Supertonic3UnicodeProcessorTest, languagesAreCheckedBeforeAnythingIsEncoded) {
    const Supertonic3UnicodeProcessor processor(identityIndexer(0x80));
    // Every language is checked before any text is encoded, so the bad second entry throws even
    // though the first is valid. The check is case-sensitive: "EN" is refused where "en" is
    // accepted.
    EXPECT_THAT([&] { processor.encode({"a", "b"}, {"en", "EN"}); },
                ThrowsMessage<Supertonic3Error>(HasSubstr("Supertonic3 unsupported language 'EN'. Available: en, ko,")));
    EXPECT_NO_THROW(processor.encode({"a"}, {"na"}));
}

TEST(Supertonic3UnicodeProcessorTest, maskRows) {
    // Each length gives one row inside its own batch entry. The row has min(length, 3) ones and
    // then zeros, so 5 is clipped to a full row and 0 gives all zeros.
    EXPECT_EQ(Supertonic3UnicodeProcessor::mask({0, 2, 5}, 3),
              (std::vector<std::vector<std::vector<float>>>{{{0, 0, 0}}, {{1, 1, 0}}, {{1, 1, 1}}}));
}

}  // namespace
}  // namespace sonalith
