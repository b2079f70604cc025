/*
 * Checks the four-state HMM word segmenter and the tables it reads: start scores, a 4×4 transition
 * matrix and per-character emission scores. The tables load from raw little-endian float bytes,
 * are checked for size and codepoint range, and can be encoded back to the same bytes.
 * Segmentation picks the best state path, and the tests trace how ties between equal scores are
 * broken. Unknown or short emission entries fall back to a fixed unknown score. Canonically
 * equivalent characters share one entry, and the words always join back to the input text.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include "Support/MandarinAssetSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using testsupport::jiebaHmmBytes;
using Strings = std::vector<std::string>;

// A log probability of an impossible step, stored in the files as float negative infinity and read
// back as double negative infinity.
constexpr float kNever = -std::numeric_limits<float>::infinity();

// Encodes a value as four little-endian bytes; for example, 0x110000 gives 00 00 11 00. The
// load-error cases use it to put a chosen codepoint at the head of an emission record.
std::string u32le(uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

MandarinJiebaHmmTables tinyTables() {
    const testsupport::JiebaHmmFiles files = testsupport::mandarinTinyJiebaHmm();
    return MandarinJiebaHmmTables(files.start, files.trans, files.emit);
}

// Every score equal: ties everywhere decide the path.
MandarinJiebaHmmTables flatTables() {
    // Every transition and start score is 0 and there are no emissions, so every character is
    // unknown and every path scores the same.
    MandarinJiebaHmmTables::Trans trans;
    for (auto& row : trans) row.fill(0.0);
    return MandarinJiebaHmmTables({0.0, 0.0, 0.0, 0.0}, trans, {});
}

TEST(MandarinJiebaHmmTest, segmentsByTheTables) {
    const MandarinJiebaHmm hmm(tinyTables());
    // The empty text gives no words at all, not one empty word.
    EXPECT_THAT(hmm.segment("北京很好"), ElementsAre("北京", "很", "好"));
    EXPECT_THAT(hmm.segment("我北京"), ElementsAre("我", "北京"));
    EXPECT_THAT(hmm.segment(""), ElementsAre());
    EXPECT_THAT(hmm.segment("\u00E9"), ElementsAre("\u00E9"));  // one character, even without an entry
}

TEST(MandarinJiebaHmmTest, unknownCharactersAreCutByStartAndTransitionScoresAlone) {
    // Start favours begin, begin->end beats begin->middle: pairs of unknown characters.
    const MandarinJiebaHmm hmm(tinyTables());
    EXPECT_THAT(hmm.segment("甲乙丙丁"), ElementsAre("甲乙", "丙丁"));
}

TEST(MandarinJiebaHmmTest, tiesKeepTheFirstListedPredecessorAndEndTheLastCharacter) {
    // All scores equal: the last character is `end` (a tie with single), its predecessor the
    // first listed for end (begin), whose first listed predecessor is end, and so on.
    const MandarinJiebaHmm hmm(flatTables());
    // Traced backwards for three characters: 丙 is end, 乙 is begin (the first listed predecessor of
    // end), and 甲 is end again. A lone end closes a word, which gives "甲" and "乙丙".
    EXPECT_THAT(hmm.segment("甲乙"), ElementsAre("甲乙"));
    EXPECT_THAT(hmm.segment("甲乙丙"), ElementsAre("甲", "乙丙"));
    EXPECT_THAT(hmm.segment("甲乙丙丁"), ElementsAre("甲乙", "丙丁"));
}

TEST(MandarinJiebaHmmTest, canonicallyEquivalentCharactersShareAnEntry) {
    // A copy, because the tables are built from separate start, trans and emit arguments.
    MandarinJiebaHmmTables::Trans trans = tinyTables().trans();
    // "é" as one scalar in the table is found for "e" + U+0301 in the text, as a whole word.
    const MandarinJiebaHmmTables tables(tinyTables().start(), trans,
                                        {{"\u00E9", {-10.0, -10.0, -10.0, -1.0}}, {"x", {-1.0, -10.0, -10.0, -10.0}}});
    const MandarinJiebaHmm hmm(tables);
    // Each e plus combining acute counts as one character found under the "é" entry. The two pairs
    // come back as two words and are never split at the mark.
    EXPECT_THAT(hmm.segment("e\u0301e\u0301"), ElementsAre("e\u0301", "e\u0301"));
}

TEST(MandarinJiebaHmmTest, shortEmissionEntriesReadAsUnknownInsteadOfPastTheEnd) {
    // An entry with one score out of four keeps that score and pads the rest with
    // unknownCharLogProb, so lookups never read past the stored values.
    const MandarinJiebaHmmTables tables(tinyTables().start(), tinyTables().trans(), {{"甲", {-1.0}}});
    EXPECT_THAT(tables.emission("甲"),
                ElementsAre(-1.0, MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
                            MandarinJiebaHmmTables::unknownCharLogProb));
    EXPECT_EQ(MandarinJiebaHmm(tables).segment("甲甲甲").size(), 2u);
}

TEST(MandarinJiebaHmmTest, wordsAlwaysConcatenateBackToTheText) {
    const MandarinJiebaHmm hmm(tinyTables());
    // The last text has a combining sequence and a flag made of two scalars. The words must still
    // join back byte for byte.
    for (const std::string text : {"北京北京很", "很很很很很", "北", "京北", "e\u0301北京🇯🇵"}) {
        std::string joined;
        for (const std::string& word : hmm.segment(text)) joined += word;
        EXPECT_EQ(joined, text);
    }
}

TEST(MandarinJiebaHmmTablesTest, loadsFilesAndLaterEmissionRecordsWin) {
    // Two records for 好: the second, {5, 6, 7, 8}, replaces the first. Row 1 of the transition
    // matrix is {4, 5, 6, 7}, so trans()[1][2] is 6, which shows the rows are stored row-major.
    const testsupport::JiebaHmmFiles files =
        jiebaHmmBytes({-1, -2, -3, -4}, {{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, kNever}}},
                      {{U'好', {1, 2, 3, 4}}, {U'好', {5, 6, 7, 8}}});
    const MandarinJiebaHmmTables tables(files.start, files.trans, files.emit);
    EXPECT_THAT(tables.start(), ElementsAre(-1, -2, -3, -4));
    EXPECT_EQ(tables.trans()[1][2], 6);
    EXPECT_EQ(tables.trans()[3][3], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(tables.emit().size(), 1u);
    EXPECT_THAT(tables.emit().at("好"), ElementsAre(5, 6, 7, 8));
    EXPECT_TRUE(MandarinJiebaHmmTables(files.start, files.trans, "").emit().empty());
}

// One malformed input and its exact LoadError message; name also becomes the generated test name.
struct LoadErrorCase {
    const char* name;
    std::string start;
    std::string trans;
    std::string emit;
    std::string message;
};
class MandarinJiebaHmmLoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(MandarinJiebaHmmLoadErrorTest, failsWithItsMessage) {
    const LoadErrorCase& c = GetParam();
    EXPECT_THAT([&] { MandarinJiebaHmmTables(c.start, c.trans, c.emit); },
                ::testing::ThrowsMessage<MandarinJiebaHmmTables::LoadError>(::testing::StrEq(c.message)));
}

// 16 bytes are four start floats and 64 bytes are sixteen transition floats, both valid sizes.
// Each case then fails only on the field it breaks.
const std::string kStart(16, '\0');
const std::string kTrans(64, '\0');

// With all three inputs empty, the start size is reported, so start is checked first. An emission
// record is 20 bytes: a 4-byte codepoint and four floats. Codepoints above U+10FFFF and in the
// surrogate range U+D800 to U+DFFF are refused and printed in lowercase hex.
INSTANTIATE_TEST_SUITE_P(
    Files, MandarinJiebaHmmLoadErrorTest,
    ::testing::Values(
        LoadErrorCase{"emptyStart", "", "", "", "Jieba HMM table start has size 0 bytes, expected 16"},
        LoadErrorCase{"shortStart", std::string(15, '\0'), kTrans, "", "Jieba HMM table start has size 15 bytes, expected 16"},
        LoadErrorCase{"shortTrans", kStart, std::string(60, '\0'), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
        LoadErrorCase{"emitNotMultiple", kStart, kTrans, std::string(21, '\0'),
                      "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        LoadErrorCase{"emitPastUnicode", kStart, kTrans, u32le(0x110000) + std::string(16, '\0'),
                      "Jieba HMM table emit codepoint U+110000 is truncated"},
        LoadErrorCase{"emitSurrogate", kStart, kTrans, u32le(0xDFFF) + std::string(16, '\0'),
                      "Jieba HMM table emit codepoint U+dfff is truncated"},
        LoadErrorCase{"emitLowSurrogate", kStart, kTrans, u32le(0xD800) + std::string(16, '\0'),
                      "Jieba HMM table emit codepoint U+d800 is truncated"}),
    [](const auto& info) { return std::string(info.param.name); });

// LoadError carries its kind, the table label and both sizes, so callers can read them without
// parsing the message. FAIL runs only if nothing was thrown.
TEST(MandarinJiebaHmmTablesTest, wrongSizeCarriesItsValues) {
    try {
        MandarinJiebaHmmTables(kStart, std::string(60, '\0'), "");
        FAIL();
    } catch (const MandarinJiebaHmmTables::LoadError& error) {
        EXPECT_EQ(error.kind, MandarinJiebaHmmTables::LoadError::Kind::wrongSize);
        EXPECT_EQ(error.label, "trans");
        EXPECT_EQ(error.expected, 64);
        EXPECT_EQ(error.actual, 60);
    }
}

// Both files hold the same values and differ only in record order. Encoding the shuffled tables
// must give exactly the sorted bytes, and loading those bytes again must give equal tables.
TEST(MandarinJiebaHmmTablesTest, encodedWritesTheFilesBackByteForByte) {
    // Emission records out of order on disk come back sorted by scalar.
    const testsupport::JiebaHmmFiles sorted =
        jiebaHmmBytes({-0.5f, kNever, kNever, -1.25f}, {{{kNever, -1, -0.5f, kNever}, {kNever, -1, -0.5f, kNever},
                                                         {-0.7f, kNever, kNever, -0.7f}, {-0.7f, kNever, kNever, -0.7f}}},
                      {{U'a', {1, 2, 3, 4}}, {U'北', {-1.5f, -2, -3, -4}}, {U'𠀀', {0.1f, 0.2f, 0.3f, 0.4f}}});
    const testsupport::JiebaHmmFiles shuffled = jiebaHmmBytes(
        {-0.5f, kNever, kNever, -1.25f}, {{{kNever, -1, -0.5f, kNever}, {kNever, -1, -0.5f, kNever},
                                          {-0.7f, kNever, kNever, -0.7f}, {-0.7f, kNever, kNever, -0.7f}}},
        {{U'𠀀', {0.1f, 0.2f, 0.3f, 0.4f}}, {U'北', {-1.5f, -2, -3, -4}}, {U'a', {1, 2, 3, 4}}});
    const MandarinJiebaHmmTables tables(shuffled.start, shuffled.trans, shuffled.emit);
    const MandarinJiebaHmmTables::EncodedTables encoded = tables.encoded();
    EXPECT_EQ(encoded.start, sorted.start);
    EXPECT_EQ(encoded.trans, sorted.trans);
    EXPECT_EQ(encoded.emit, sorted.emit);
    const MandarinJiebaHmmTables reloaded(encoded.start, encoded.trans, encoded.emit);
    EXPECT_EQ(reloaded.start(), tables.start());
    EXPECT_EQ(reloaded.trans(), tables.trans());
    EXPECT_EQ(reloaded.emit(), tables.emit());
}

// The helper writes the three table files, whose tiny emission table has four entries. Once the
// transition file is removed, load throws the filesystem error rather than a LoadError.
TEST(MandarinJiebaHmmTablesTest, loadReadsTheThreeFilesOfAFolder) {
    testsupport::TemporaryDirectory folder;
    testsupport::writeMandarinG2PFolder(folder.path());
    EXPECT_EQ(MandarinJiebaHmmTables::load(folder.path()).emit().size(), 4u);
    std::filesystem::remove(folder.path() / "jieba_hmm_trans.bin");
    EXPECT_THROW(MandarinJiebaHmmTables::load(folder.path()), std::filesystem::filesystem_error);
}

TEST(MandarinJiebaHmmTablesTest, statesHaveTheirRawValues) {
    // Only raw values 0 to 3 name a state; 4 and -1 give nullopt instead of throwing.
    EXPECT_EQ(JiebaHmmStates::fromRawValue(2), JiebaHmmState::end);
    EXPECT_EQ(JiebaHmmStates::fromRawValue(4), std::nullopt);
    EXPECT_EQ(JiebaHmmStates::fromRawValue(-1), std::nullopt);
}

}  // namespace
}  // namespace sonalith
