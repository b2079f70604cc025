/*
 * Exercises TextUnicode's grapheme splitting, canonical normalisation, scalar access and Unicode
 * property lookups, plus TextRules::isWhiteSpace against the same property rows. The grapheme
 * tests check that a cluster is never cut: combining marks, regional-indicator pairs and CR LF
 * stay together, and stray bytes become clusters of their own. The canonical tests check that
 * composed and decomposed forms, with marks in either order, meet under canonicalKey while
 * compatibility forms stay apart. The property suite gives, for each scalar, one row with the
 * expected answer of every predicate.
 */
#include "Sonalith/Shared/TextUnicode.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::ElementsAre;

// "e" plus U+0301 is one cluster, the two regional indicators form one flag, and CR LF is one
// cluster; the bare "a" and "!" stand alone.
TEST(TextUnicodeTest, splitsIntoUserPerceivedCharacters) {
    EXPECT_THAT(graphemeClusters("ae\u0301\U0001F1E9\U0001F1EA\r\n!"),
                ElementsAre("a", "e\u0301", "\U0001F1E9\U0001F1EA", "\r\n", "!"));
    EXPECT_TRUE(graphemeClusters("").empty());
    EXPECT_EQ(graphemeClusterCount("\U0001F469\u200D\U0001F4BB ok"), 4u);  // one emoji sequence, blank, o, k
}

// The size of 3 shows "a", 0xFF and "b" each as a separate cluster. The literal is split so the
// hex escape does not swallow "b".
TEST(TextUnicodeTest, invalidBytesStayInPlaceAsTheirOwnCharacters) {
    const std::string text = "a\xFF" "b";
    const auto clusters = graphemeClusters(text);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[1], "\xFF");
}

// maxClusters counts grapheme clusters, not bytes or scalars.
struct PrefixCase {
    const char* name;
    std::string text;
    size_t maxClusters;
    std::string prefix;
};

class GraphemePrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(GraphemePrefixTest, neverCutsACharacter) {
    EXPECT_EQ(graphemeClusterPrefix(GetParam().text, GetParam().maxClusters), GetParam().prefix);
}

// A limit of 0 gives empty text and a limit past the cluster count gives the whole text. With a
// limit of 1, "e" plus U+0301 returns all three bytes rather than just "e", and the flag returns
// both regional indicators.
INSTANTIATE_TEST_SUITE_P(Cuts, GraphemePrefixTest,
                         ::testing::Values(PrefixCase{"zero", "abc", 0, ""}, PrefixCase{"empty", "", 3, ""},
                                           PrefixCase{"shorterThanLimit", "ab", 5, "ab"},
                                           PrefixCase{"keepsCombiningMark", "e\u0301x", 1, "e\u0301"},
                                           PrefixCase{"keepsFlag", "\U0001F1E9\U0001F1EAz", 1, "\U0001F1E9\U0001F1EA"},
                                           PrefixCase{"exactLength", "abc", 3, "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

// U+1E69 decomposes into "s" with U+0323 and U+0307. The two marks have different combining
// classes, so canonical reordering makes either input order equivalent. The U+FB01 ligature equals
// "fi" only under compatibility mapping, so it is not equivalent.
TEST(TextUnicodeTest, canonicalEquivalence) {
    EXPECT_TRUE(isCanonicallyEquivalent("\u00e9", "e\u0301"));
    EXPECT_TRUE(isCanonicallyEquivalent("\u1e69", "s\u0323\u0307"));  // marks in canonical order
    EXPECT_TRUE(isCanonicallyEquivalent("\u1e69", "s\u0307\u0323"));  // and in the other order
    EXPECT_FALSE(isCanonicallyEquivalent("\u00e9", "e"));
    EXPECT_FALSE(isCanonicallyEquivalent("\ufb01", "fi"));  // compatibility only, not canonical
    EXPECT_EQ(canonicalDecomposition("\u00e9"), "e\u0301");
}

// canonicalKey gives the composed form whatever form came in: decomposed "e" plus U+0301 composes
// to U+00E9, and an already composed scalar stays as it is.
TEST(TextUnicodeTest, canonicalKeysMeetWhateverFormTheTextCameIn) {
    EXPECT_EQ(canonicalKey("e\u0301"), "\u00e9");
    EXPECT_EQ(canonicalKey("\u00e9"), "\u00e9");
    EXPECT_EQ(canonicalKey("s\u0307\u0323"), canonicalKey("\u1e69"));
    EXPECT_EQ(canonicalKey("\ufb01"), "\ufb01");  // compatibility forms stay apart
    EXPECT_EQ(canonicalKey(""), "");
}

// unicodeScalarStrings splits per scalar, not per cluster, so the combining mark and the bad byte
// each get their own string. scalarBefore reads the scalar that ends just before a byte position:
// position text.size() - 1 is the "-", so the four bytes before it decode to U+1F600, and position
// 0 has nothing before it.
TEST(TextUnicodeTest, scalarsAndTheirNeighbours) {
    EXPECT_EQ(unicodeScalars("a\u00e9\U0001F600"), std::u32string(U"a\u00e9\U0001F600"));
    EXPECT_EQ(unicodeScalarStrings("e\u0301\xFF"), (std::vector<std::string>{"e", "\u0301", "\xFF"}));
    EXPECT_EQ(firstScalar("\u00e9x"), U'\u00e9');
    EXPECT_EQ(firstScalar(""), std::nullopt);
    const std::string text = "a\U0001F600-";
    EXPECT_EQ(scalarBefore(text, text.size() - 1), U'\U0001F600');
    EXPECT_EQ(scalarBefore(text, 1), U'a');
    EXPECT_EQ(scalarBefore(text, 0), std::nullopt);
}

// One row per scalar; the booleans follow the column header above the instantiation.
struct PropertyCase {
    const char* name;
    char32_t scalar;
    bool alphabetic, numeric, emoji, emojiPresentation, whiteSpace, letter, mark, decimalDigit, separator, spaceSeparator;
};

class UnicodePropertyTest : public ::testing::TestWithParam<PropertyCase> {};

// The whiteSpace column is checked through TextRules::isWhiteSpace, so that function is held to
// the same rows as the property predicates.
TEST_P(UnicodePropertyTest, answersFromTheUnicodeData) {
    const PropertyCase& c = GetParam();
    using namespace UnicodeProperty;
    EXPECT_EQ(isAlphabetic(c.scalar), c.alphabetic);
    EXPECT_EQ(hasNumericType(c.scalar), c.numeric);
    EXPECT_EQ(isEmoji(c.scalar), c.emoji);
    EXPECT_EQ(isEmojiPresentation(c.scalar), c.emojiPresentation);
    EXPECT_EQ(TextRules::isWhiteSpace(c.scalar), c.whiteSpace);
    EXPECT_EQ(isLetter(c.scalar), c.letter);
    EXPECT_EQ(isMark(c.scalar), c.mark);
    EXPECT_EQ(isDecimalDigit(c.scalar), c.decimalDigit);
    EXPECT_EQ(isSeparator(c.scalar), c.separator);
    EXPECT_EQ(isSpaceSeparator(c.scalar), c.spaceSeparator);
}

// U+01C5 is title case, so it is not upper case even though it is a cased letter.
TEST(UnicodePropertyTest, uppercaseFollowsTheProperty) {
    using UnicodeProperty::isUppercase;
    EXPECT_TRUE(isUppercase(U'A'));
    EXPECT_TRUE(isUppercase(U'\u00c9'));
    EXPECT_FALSE(isUppercase(U'a'));
    EXPECT_FALSE(isUppercase(U'7'));
    EXPECT_FALSE(isUppercase(U'\u01c5'));  // the title-case digraph is neither upper nor lower case
}

// Notable rows: '7' and '#' are Emoji but not Emoji_Presentation. U+00BD has a numeric type but is
// not a decimal digit. U+2161 is alphabetic and numeric but not a letter. U+2028 is a separator
// but not a space separator. LF and U+0085 are white space with no Z category.
INSTANTIATE_TEST_SUITE_P(
    Scalars, UnicodePropertyTest,
    //                          alpha  num    emoji  emojiP white  L      M      Nd     Z      Zs
    ::testing::Values(PropertyCase{"latinA", U'A', true, false, false, false, false, true, false, false, false, false},
                      PropertyCase{"asciiSeven", U'7', false, true, true, false, false, false, false, true, false, false},
                      PropertyCase{"arabicThree", U'\u0663', false, true, false, false, false, false, false, true, false, false},
                      PropertyCase{"vulgarHalf", U'\u00bd', false, true, false, false, false, false, false, false, false, false},
                      PropertyCase{"numberSign", U'#', false, false, true, false, false, false, false, false, false, false},
                      PropertyCase{"grinningFace", U'\U0001F600', false, false, true, true, false, false, false, false, false, false},
                      PropertyCase{"combiningAcute", U'\u0301', false, false, false, false, false, false, true, false, false, false},
                      PropertyCase{"space", U' ', false, false, false, false, true, false, false, false, true, true},
                      PropertyCase{"noBreakSpace", U'\u00a0', false, false, false, false, true, false, false, false, true, true},
                      PropertyCase{"lineSeparator", U'\u2028', false, false, false, false, true, false, false, false, true, false},
                      PropertyCase{"lineFeed", U'\n', false, false, false, false, true, false, false, false, false, false},
                      PropertyCase{"nextLine", U'\u0085', false, false, false, false, true, false, false, false, false, false},
                      PropertyCase{"romanNumeralTwo", U'\u2161', true, true, false, false, false, false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Tab and NUL are controls; zero-width space, RLO and soft hyphen are format characters. Space, a
// letter, a combining mark and U+2028 are neither.
TEST(TextUnicodeTest, controlsAndFormatCharactersAreInvisibleOnes) {
    for (char32_t c : {U'\t', U'\0', U'\u200B', U'\u202E', U'\u00AD'}) {  // tab, NUL, zero-width space, RLO, soft hyphen
        EXPECT_TRUE(UnicodeProperty::isControlOrFormat(c)) << static_cast<uint32_t>(c);
    }
    for (char32_t c : {U' ', U'a', U'\u0301', U'\u2028'}) EXPECT_FALSE(UnicodeProperty::isControlOrFormat(c));
}

}  // namespace
}  // namespace sonalith
