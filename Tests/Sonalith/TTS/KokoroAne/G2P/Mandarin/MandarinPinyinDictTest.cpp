/*
 * Checks the pinyin dictionary built from two binary files. The singles file keys readings by
 * codepoint: a 4-byte codepoint, a count byte, then a length byte and UTF-8 text for each reading.
 * The phrases file keys syllable lists by text: a 2-byte length, the text, then a count and
 * syllables in the same form. Test support writes well-formed bytes, and hand-built byte strings
 * hit each point where parsing can stop. Each LoadError label names the part that ran out or was
 * bad UTF-8.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Support/MandarinAssetSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using testsupport::pinyinPhrasesBytes;
using testsupport::pinyinSinglesBytes;
using Strings = std::vector<std::string>;

// Builds a byte string from raw values. Values above 127 are narrowed to char, which keeps their
// low eight bits.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text += static_cast<char>(value);
    return text;
}

TEST(MandarinPinyinDictTest, parsesRecordsToTheEnd) {
    const auto singles = MandarinPinyinDict::parseSingles(
        pinyinSinglesBytes({{U'好', {"hǎo", "hào"}}, {U'儿', {}}, {U'a', {""}}}));
    EXPECT_EQ(singles.size(), 3u);
    EXPECT_THAT(singles.at(U'好'), ElementsAre("hǎo", "hào"));
    EXPECT_TRUE(singles.at(U'儿').empty());
    EXPECT_THAT(singles.at(U'a'), ElementsAre(""));

    const auto phrases = MandarinPinyinDict::parsePhrases(
        pinyinPhrasesBytes({{"你好", {"nǐ", "hǎo"}}, {"", {"a"}}, {"北京大学", {"běi", "jīng", "dà", "xué"}}}));
    EXPECT_EQ(phrases.size(), 3u);
    EXPECT_THAT(phrases.at("你好"), ElementsAre("nǐ", "hǎo"));
    EXPECT_THAT(phrases.at(""), ElementsAre("a"));
}

TEST(MandarinPinyinDictTest, laterRecordReplacesEarlier) {
    const auto singles = MandarinPinyinDict::parseSingles(pinyinSinglesBytes({{U'行', {"xíng"}}, {U'行', {"háng"}}}));
    EXPECT_THAT(singles.at(U'行'), ElementsAre("háng"));
    const auto phrases = MandarinPinyinDict::parsePhrases(pinyinPhrasesBytes({{"银行", {"a"}}, {"银行", {"b", "c"}}}));
    EXPECT_THAT(phrases.at("银行"), ElementsAre("b", "c"));
}

TEST(MandarinPinyinDictTest, emptyFilesGiveEmptyTablesAndPhraseLengthOne) {
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
    // With no phrases, the longest phrase length is still 1, not 0.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1);
}

TEST(MandarinPinyinDictTest, maxPhraseLengthCountsCharactersNotBytes) {
    // "北京大学" is 12 UTF-8 bytes but 4 characters, and the count is 4.
    const MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(pinyinPhrasesBytes({{"北京大学", {}}, {"ab", {}}})), {});
    EXPECT_EQ(dict.maxPhraseCharCount(), 4);
}

TEST(MandarinPinyinDictTest, phrasesMatchUnderCanonicalEquivalence) {
    const MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(pinyinPhrasesBytes({{"caf\u00E9", {"x"}}})), {});
    // The stored precomposed é is found through the decomposed e plus U+0301. Plain "cafe" differs
    // from it and gives nullptr.
    ASSERT_NE(dict.phraseReadings("cafe\u0301"), nullptr);
    EXPECT_THAT(*dict.phraseReadings("cafe\u0301"), ElementsAre("x"));
    EXPECT_EQ(dict.phraseReadings("cafe"), nullptr);
}

struct TruncationCase {
    const char* name;
    std::function<void(std::string_view)> parse;
    std::string data;
    std::string label;
};
class MandarinPinyinDictTruncationTest : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(MandarinPinyinDictTruncationTest, failsWithTheLabelOfTheDefect) {
    try {
        GetParam().parse(GetParam().data);
        FAIL() << "parsed";
    } catch (const MandarinPinyinDict::LoadError& error) {
        EXPECT_EQ(error.label, GetParam().label);
        EXPECT_EQ(std::string(error.what()), "Mandarin G2P dict " + GetParam().label + " is truncated");
    }
}

// Wrap the two parsers so that each case can call them alike, ignoring the result.
const auto singles = [](std::string_view data) { MandarinPinyinDict::parseSingles(data); };
const auto phrases = [](std::string_view data) { MandarinPinyinDict::parsePhrases(data); };
// A valid record before the appended bytes, so the failure comes from a later record and not from
// the first one.
const std::string kGoodSingle = pinyinSinglesBytes({{U'a', {"a1"}}});
const std::string kGoodPhrase = pinyinPhrasesBytes({{"ab", {"a1"}}});

// Traced on the formats: "singlesMaximalLength" claims 255 payload bytes with none present, and
// "phrasesHugeLength" claims 65535 text bytes. In "singlesSurrogateUtf8", ED A0 80 would encode
// U+D800, which is refused as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Labels, MandarinPinyinDictTruncationTest,
    ::testing::Values(
        TruncationCase{"singlesOneByteIntoRecord", singles, kGoodSingle + bytes({0x61}), "singles"},
        TruncationCase{"singlesFourBytesIntoRecord", singles, kGoodSingle + bytes({0x61, 0, 0, 0}), "singles"},
        TruncationCase{"singlesEndsAfterCount", singles, bytes({0x61, 0, 0, 0, 1}), "singles pinyin"},
        TruncationCase{"singlesSecondReadingMissing", singles, bytes({0x61, 0, 0, 0, 2, 1, 'a'}), "singles pinyin"},
        TruncationCase{"singlesPayloadShort", singles, bytes({0x61, 0, 0, 0, 1, 3, 'a', 'b'}), "singles pinyin payload"},
        TruncationCase{"singlesMaximalLength", singles, bytes({0x61, 0, 0, 0, 1, 255}), "singles pinyin payload"},
        TruncationCase{"singlesBadUtf8", singles, bytes({0x61, 0, 0, 0, 1, 2, 0xC3, 0x28}), "singles pinyin utf8"},
        TruncationCase{"singlesSurrogateUtf8", singles, bytes({0x61, 0, 0, 0, 1, 3, 0xED, 0xA0, 0x80}), "singles pinyin utf8"},
        TruncationCase{"phrasesTwoBytes", phrases, kGoodPhrase + bytes({2, 0}), "phrases"},
        TruncationCase{"phrasesNoCountByte", phrases, bytes({2, 0, 'a', 'b'}), "phrases payload"},
        TruncationCase{"phrasesTextShort", phrases, bytes({5, 0, 'a', 'b'}), "phrases payload"},
        TruncationCase{"phrasesHugeLength", phrases, bytes({0xFF, 0xFF, 'a'}), "phrases payload"},
        TruncationCase{"phrasesBadUtf8", phrases, bytes({1, 0, 0xFF, 0}), "phrases utf8"},
        TruncationCase{"phrasesEndsAfterCount", phrases, bytes({1, 0, 'a', 1}), "phrases pinyin"},
        TruncationCase{"phrasesPayloadShort", phrases, bytes({1, 0, 'a', 1, 4, 'x'}), "phrases pinyin payload"},
        TruncationCase{"phrasesSyllableBadUtf8", phrases, bytes({1, 0, 'a', 1, 1, 0x80}), "phrases pinyin utf8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MandarinPinyinDictTest, loadReadsSinglesBeforePhrases) {
    testsupport::TemporaryDirectory folder;
    const auto singlesFile = folder.path() / "pinyin_single.bin";
    const auto phrasesFile = folder.path() / "pinyin_phrases.bin";
    // A broken singles file fails before the missing phrases file is opened.
    testsupport::writeFile(singlesFile, bytes({1}));
    EXPECT_THROW(MandarinPinyinDict::load(singlesFile, phrasesFile), MandarinPinyinDict::LoadError);
    testsupport::writeFile(singlesFile, pinyinSinglesBytes(testsupport::mandarinTinySingles()));
    EXPECT_THROW(MandarinPinyinDict::load(singlesFile, phrasesFile), std::filesystem::filesystem_error);
    testsupport::writeFile(phrasesFile, pinyinPhrasesBytes(testsupport::mandarinTinyPhrases()));
    const MandarinPinyinDict dict = MandarinPinyinDict::load(singlesFile, phrasesFile);
    EXPECT_EQ(dict.singles().size(), testsupport::mandarinTinySingles().size());
    EXPECT_EQ(dict.phrases().size(), 3u);
    // The longest tiny phrase has two characters.
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);
    ASSERT_NE(dict.singleReadings(U'行'), nullptr);
    EXPECT_THAT(*dict.singleReadings(U'行'), ElementsAre("xíng", "háng"));
}

}  // namespace
}  // namespace sonalith
