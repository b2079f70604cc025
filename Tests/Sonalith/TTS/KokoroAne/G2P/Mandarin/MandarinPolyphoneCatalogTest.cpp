/*
 * Checks how MandarinPolyphoneCatalog parses polyphone text with one hanzi, a separator and a
 * bopomofo label on each line. Labels are sorted and shared, each character lists its label
 * indices in file order, and characters are indexed in the order they first appear. The tests also
 * cover trimming, line endings, error messages for malformed lines, out-of-range lookups,
 * tone-digit conversion and loading from a file.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include "Support/MandarinAssetSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(MandarinPolyphoneCatalogTest, sortsLabelsAndListsCandidatesInFileOrder) {
    // Both space and tab act as separators, and the comment line is skipped. Labels sort so that
    // ㄏㄤˊ is 0 and ㄒㄧㄥˊ is 1, while 行 keeps file order: ㄒㄧㄥˊ comes first, giving candidates 1 then
    // 0.
    const MandarinPolyphoneCatalog catalog("行 ㄒㄧㄥˊ\n行\tㄏㄤˊ\n# comment\n");
    EXPECT_THAT(catalog.chars(), ElementsAre("行"));
    EXPECT_THAT(catalog.labels(), ElementsAre("ㄏㄤˊ", "ㄒㄧㄥˊ"));
    EXPECT_THAT(catalog.candidatesByChar().at("行"), ElementsAre(1, 0));
    EXPECT_EQ(catalog.charIndex().at("行"), 0);
}

TEST(MandarinPolyphoneCatalogTest, sharesLabelsAcrossCharactersAndDropsRepeats) {
    // The fourth line repeats 好 ㄏㄠˇ and is dropped. 号 reuses label 1 instead of adding a copy.
    const MandarinPolyphoneCatalog catalog("好 ㄏㄠˇ\n好 ㄏㄠˋ\n号 ㄏㄠˋ\n好 ㄏㄠˇ\n");
    EXPECT_THAT(catalog.chars(), ElementsAre("好", "号"));
    EXPECT_THAT(catalog.labels(), ElementsAre("ㄏㄠˇ", "ㄏㄠˋ"));
    EXPECT_THAT(catalog.candidatesByChar().at("好"), ElementsAre(0, 1));
    EXPECT_THAT(catalog.candidatesByChar().at("号"), ElementsAre(1));
    EXPECT_EQ(catalog.charIndex().at("号"), 1);
}

TEST(MandarinPolyphoneCatalogTest, trimsLinesAndKeepsInnerSpacesOfALabel) {
    // Outer whitespace is trimmed, including the ideographic space and stray CRs, and a run of
    // spaces between hanzi and label counts as one separator. Text after the separator stays one
    // label, inner space included.
    const MandarinPolyphoneCatalog catalog("   行    ㄒㄧㄥˊ  \r\n\u3000行 ㄒㄧㄥˊ second\r\r\n");
    EXPECT_THAT(catalog.labels(), ElementsAre("ㄒㄧㄥˊ", "ㄒㄧㄥˊ second"));
    const MandarinPolyphoneCatalog lf("行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n");
    const MandarinPolyphoneCatalog crlf("行 ㄒㄧㄥˊ\r\n行 ㄏㄤˊ\r\n");
    // CRLF input must parse exactly like LF input.
    EXPECT_EQ(crlf.labels(), lf.labels());
    EXPECT_EQ(crlf.candidatesByChar(), lf.candidatesByChar());
}

TEST(MandarinPolyphoneCatalogTest, emptyTextGivesAnEmptyCatalogue) {
    EXPECT_TRUE(MandarinPolyphoneCatalog("").labels().empty());
    // Text holding only comments and blank lines gives an empty catalogue, not an error.
    EXPECT_TRUE(MandarinPolyphoneCatalog("# only\n\n").chars().empty());
}

TEST(MandarinPolyphoneCatalogTest, malformedLinesFailTheWholeCatalogue) {
    // One bad line throws LoadError for the whole text, even when a good line comes before it. The
    // message quotes the offending line.
    EXPECT_THAT([] { MandarinPolyphoneCatalog("行 ㄒㄧㄥˊ\n行\n"); },
                ThrowsMessage<MandarinPolyphoneCatalog::LoadError>(
                    StrEq("POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'")));
    // Column 1 must be a single hanzi; two characters fail with a different message.
    EXPECT_THAT([] { MandarinPolyphoneCatalog("行行 ㄒㄧㄥˊ\n"); },
                ThrowsMessage<MandarinPolyphoneCatalog::LoadError>(
                    StrEq("POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'")));
}

TEST(MandarinPolyphoneCatalogTest, lookUpsGiveNothingOutOfRange) {
    const MandarinPolyphoneCatalog catalog(testsupport::mandarinTinyPolyphonicChars());
    // bopomofo returns nullopt for negative or past-the-end indices instead of throwing, and
    // candidates returns nullptr for an unlisted character.
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(static_cast<int>(catalog.labels().size())), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(2), "ㄏㄤˊ");
    EXPECT_EQ(catalog.bopomofoDigitForm(2), "ㄏㄤ2");
    EXPECT_EQ(catalog.candidates("走"), nullptr);
    ASSERT_NE(catalog.candidates("好"), nullptr);
}

TEST(MandarinPolyphoneCatalogTest, toneDigitFormReadsTheLastCharacter) {
    // The tone comes only from the last character: ˊ ˇ ˋ ˙ become 2 to 5 and anything else counts
    // as tone 1 with 1 appended. So a leading ˙ stays and gets 1, and an empty label stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"ㄏㄤˊ", "ㄏㄤ2"}, {"ㄏㄠˇ", "ㄏㄠ3"}, {"ㄏㄠˋ", "ㄏㄠ4"}, {"ㄉㄜ˙", "ㄉㄜ5"},
        {"ㄒㄧㄥ", "ㄒㄧㄥ1"}, {"˙ㄉㄜ", "˙ㄉㄜ1"}, {"", ""},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(label), expected) << label;
}

TEST(MandarinPolyphoneCatalogTest, loadReadsUtf8Files) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "POLYPHONIC_CHARS.txt";
    testsupport::writeFile(file, testsupport::mandarinTinyPolyphonicChars());
    // The tiny asset set holds four distinct labels.
    EXPECT_EQ(MandarinPolyphoneCatalog::load(file).labels().size(), 4u);
    // These bytes make load throw filesystem_error rather than LoadError.
    testsupport::writeFile(file, "\xFF \xFE\n");
    EXPECT_THROW(MandarinPolyphoneCatalog::load(file), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace sonalith
