/*
 * Checks that PhonemeChunker::chunk splits text into pieces of at most maxLength grapheme
 * clusters. It cuts at the last space, line break or boundary mark inside each window, and cuts
 * hard where a window has none. A parameterised table pins the exact pieces for edge cases, one
 * test covers custom mark sets, and one checks properties that must hold for any limit.
 */
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith {
namespace {

using Pieces = std::vector<std::string>;

// One row: the name becomes the test's label, and pieces lists the expected output in order; an
// empty list means the text yields nothing.
struct PhonemeChunkCase {
    const char* name;
    std::string text;
    long maxLength;
    Pieces pieces;
};

class PhonemeChunkerTest : public ::testing::TestWithParam<PhonemeChunkCase> {};

TEST_P(PhonemeChunkerTest, cutsAtTheLastCutPointOfEachWindow) {
    EXPECT_EQ(PhonemeChunker::chunk(GetParam().text, GetParam().maxLength), GetParam().pieces);
}

// In commasStayWithThePiece the first ten characters are "abcd,efgh,", so the cut falls after the
// final comma and the comma stays on the left piece. In markAtWindowStartDoesNotCount the comma
// opens the window ",ab", which offers no cut, so the text falls back to hard cuts of three.
INSTANTIATE_TEST_SUITE_P(
    Texts, PhonemeChunkerTest,
    ::testing::Values(
        PhonemeChunkCase{"empty", "", 10, {}},
        PhonemeChunkCase{"onlySpacesShort", "   ", 10, {}},
        PhonemeChunkCase{"onlySpacesLong", std::string(40, ' '), 10, {}},
        PhonemeChunkCase{"shortTextTrimmedWhole", " \t h\u0259, lo\u028a.\n", 20, {"h\u0259, lo\u028a."}},
        PhonemeChunkCase{"spacesBetweenWords", "abcd efgh ijkl", 10, {"abcd efgh", "ijkl"}},
        PhonemeChunkCase{"commasStayWithThePiece", "abcd,efgh,ijkl", 10, {"abcd,efgh,", "ijkl"}},
        PhonemeChunkCase{"hardCutsWithoutCutPoints", "abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
        PhonemeChunkCase{"markAtWindowStartDoesNotCount", ",abcdef", 3, {",ab", "cde", "f"}},
        PhonemeChunkCase{"leadingSpaceNotCounted", "   abcd efgh", 9, {"abcd efgh"}},
        PhonemeChunkCase{"lineBreaksAreCutPoints", "ab\ncd\u00a0ef", 3, {"ab", "cd", "ef"}},
        PhonemeChunkCase{"ellipsisAndDash", "ab\u2026cd\u2014ef", 4, {"ab\u2026", "cd\u2014", "ef"}},
        PhonemeChunkCase{"combiningMarksNeverSplit", "e\u0301e\u0301e\u0301e\u0301e\u0301", 2,
                  {"e\u0301e\u0301", "e\u0301e\u0301", "e\u0301"}},
        PhonemeChunkCase{"exactlyMaxLength", "abcdefghij", 10, {"abcdefghij"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the set {"|"}, the window "ab|c" cuts after the bar. The next window "cd,e" then has no cut
// point, because the comma is no longer a mark, so it is cut hard. With the default set the bar is
// not a mark, giving hard cuts "ab|c" and "d,ef". An empty set still cuts at the space.
TEST(PhonemeChunkerSetTest, aCustomSetReplacesTheDefaultMarksButSpacesStillCut) {
    EXPECT_EQ(PhonemeChunker::chunk("ab|cd,ef", 4, {"|"}), (Pieces{"ab|", "cd,e", "f"}));
    EXPECT_EQ(PhonemeChunker::chunk("ab|cd,ef", 4), (Pieces{"ab|c", "d,ef"}));
    EXPECT_EQ(PhonemeChunker::chunk("ab cd", 3, {}), (Pieces{"ab", "cd"}));
    EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation().size(), 8u);
}

// Whatever the text, pieces are non-empty, trimmed, within the limit, and lose nothing but
// the white space at the cuts.
TEST(PhonemeChunkerSetTest, piecesKeepEveryNonSpaceCharacterInOrder) {
    const std::string text =
        "\u00f0\u0259 kw\u026ak, br\u02cca\u028an f\u0251ks d\u0292\u028cmps; \u0259\u028av\u025a\u00f0\u0259 "
        "l\u00e6zi d\u0251\u0261! \u0101\u0301\u0101\u0301\u0101\u0301\u0101\u0301\u0101\u0301 x.y:z?";
    // Drops only plain " " clusters, so comparing joined pieces with the source shows that nothing
    // but spaces went missing at the cuts.
    const auto withoutSpaces = [](const std::string& value) {
        std::string kept;
        for (const std::string& character : graphemeClusters(value)) {
            if (character != " ") kept += character;
        }
        return kept;
    };
    // A limit of 1 forces a cut after every cluster, while 510 is longer than the whole text and
    // leaves a single piece.
    for (long maxLength : {1L, 2L, 3L, 5L, 7L, 11L, 40L, 510L}) {
        SCOPED_TRACE(maxLength);
        std::string joined;
        for (const std::string& piece : PhonemeChunker::chunk(text, maxLength)) {
            ASSERT_FALSE(piece.empty());
            // Counted in grapheme clusters, so each accented cluster counts as one however many
            // bytes it takes.
            EXPECT_LE(graphemeClusterCount(piece), static_cast<size_t>(maxLength));
            EXPECT_EQ(TextRules::trimmedWhiteSpace(piece), piece);
            joined += piece;
        }
        EXPECT_EQ(withoutSpaces(joined), withoutSpaces(text));
    }
}

}  // namespace
}  // namespace sonalith
