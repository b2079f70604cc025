/*
 * Tests MandarinCustomLexicon, which reads user lines of a word followed by tokens, each token a
 * pinyin base with a tone digit or an @-prefixed bopomofo string. It covers error messages that
 * name the first problem and its line, building from token strings, longest-match lookup over a
 * character list, merging two lexicons, and loading UTF-8 files. Every failure is a KokoroAneError
 * whose message starts with a fixed prefix.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Token = MandarinCustomLexicon::Token;

// Builds the expected syllable token from a base and a tone; the third field is false in every
// expectation here.
Token syllable(const std::string& base, int tone) { return Token::ofSyllable({base, tone, false}); }

// The prefix that every lexicon error message carries.
std::string failure(const std::string& detail) { return "KokoroAne input processing failed: MandarinCustomLexicon: " + detail; }

TEST(MandarinCustomLexiconTest, parsesEntriesAndSkipsCommentsAndBlankLines) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse(
        "# user words\n\n   # indented comment\n重庆 chong2 qing4\r\n  行 \t XING2  \n你 @ㄋㄧ3 hao3\n");
    EXPECT_EQ(lexicon.count(), 3u);
    // Key length is counted in characters, not bytes: 重庆 is 2 characters but 6 UTF-8 bytes.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
    EXPECT_THAT(lexicon.entries().at("重庆"), ElementsAre(syllable("chong", 2), syllable("qing", 4)));
    EXPECT_THAT(lexicon.entries().at("行"), ElementsAre(syllable("xing", 2)));
    EXPECT_THAT(lexicon.entries().at("你"), ElementsAre(Token::ofBopomofo("ㄋㄧ3"), syllable("hao", 3)));
}

TEST(MandarinCustomLexiconTest, commentsAndBlankLinesAloneGiveAnEmptyLexicon) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("# nothing\n\n \t\n");
    EXPECT_TRUE(lexicon.isEmpty());
    EXPECT_EQ(lexicon.maxKeyCharCount(), 0);
    EXPECT_EQ(lexicon, MandarinCustomLexicon::empty());
}

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};
class MandarinCustomLexiconErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MandarinCustomLexiconErrorTest, failsAtTheFirstProblem) {
    EXPECT_THAT([&] { MandarinCustomLexicon::parse(GetParam().text); },
                ThrowsMessage<KokoroAneError>(StrEq(failure(GetParam().message))));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MandarinCustomLexiconErrorTest,
    ::testing::Values(
        ErrorCase{"wordAlone", "# c\n\n重庆\n", "line 3 has no tokens: '重庆'"},
        ErrorCase{"duplicateWord", "行 xing2\n\n行 hang2\n", "duplicate word '行' on line 3"},
        ErrorCase{"inlineHashIsAToken", "重庆 # remark\n", "'重庆' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
        ErrorCase{"toneMarked", "中 zhōng1\n", "'中' has invalid pinyin token 'zhōng1' (expected base+tone-digit, e.g. 'zi4')"},
        ErrorCase{"noTone", "中 zhong\n", "'中' has invalid pinyin token 'zhong' (expected base+tone-digit, e.g. 'zi4')"},
        ErrorCase{"toneSix", "中 zhong6\n", "'中' has invalid pinyin token 'zhong6' (expected base+tone-digit, e.g. 'zi4')"},
        ErrorCase{"unencodable", "嗯 ng2\n", "'嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
        ErrorCase{"bareAt", "你 @\n", "'你' has a bare '@' token"},
        ErrorCase{"latinInBopomofo", "你 @abc\n", "'你' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        ErrorCase{"toneSixInBopomofo", "你 @ㄋㄧ6\n", "'你' bopomofo token contains char '6' that is not in the v1.1-zh vocab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MandarinCustomLexiconTest, tokenStringsAreValidated) {
    EXPECT_THAT([] { MandarinCustomLexicon::fromTokenStrings({{"", {"a1"}}}); },
                ThrowsMessage<KokoroAneError>(StrEq(failure("empty word"))));
    EXPECT_THAT([] { MandarinCustomLexicon::fromTokenStrings({{"行", {}}}); },
                ThrowsMessage<KokoroAneError>(StrEq(failure("'行' has no tokens"))));
    EXPECT_THAT([] { MandarinCustomLexicon::fromTokenStrings({{"行", {"xing2", ""}}}); },
                ThrowsMessage<KokoroAneError>(StrEq(failure("'行' has an empty token"))));
    // "Lv4" is lowered to lv, and ü in "nü3" is stored as v.
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::fromTokenStrings({{"绿", {"Lv4"}}, {"女", {"nü3"}}});
    EXPECT_THAT(lexicon.entries().at("绿"), ElementsAre(syllable("lv", 4)));
    EXPECT_THAT(lexicon.entries().at("女"), ElementsAre(syllable("nv", 3)));
}

TEST(MandarinCustomLexiconTest, longestMatchPrefersTheLongestWordAndMatchesExactly) {
    const MandarinCustomLexicon lexicon =
        MandarinCustomLexicon::fromTokenStrings({{"北京", {"bei3", "jing1"}}, {"北京大学", {"bei3", "jing1", "da4", "xue2"}},
                                                 {"Ab", {"a1"}}});
    const std::vector<std::string> chars{"北", "京", "大", "学", "生"};
    // At index 0 both 北京 and 北京大学 match, and the 4-character word wins.
    const auto match = lexicon.longestMatch(chars, 0);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->length, 4);
    EXPECT_EQ(match->tokens.size(), 4u);
    // A match must begin exactly at the given index: nothing starts at 京. Index 5 (the list's
    // size) and −1 give no match rather than failing.
    EXPECT_FALSE(lexicon.longestMatch(chars, 1));
    EXPECT_FALSE(lexicon.longestMatch(chars, 5));
    EXPECT_FALSE(lexicon.longestMatch(chars, -1));
    EXPECT_FALSE(lexicon.longestMatch({"a", "b"}, 0));  // no case folding
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(chars, 0));
}

TEST(MandarinCustomLexiconTest, mergedLetsTheOtherLexiconWin) {
    const auto first = MandarinCustomLexicon::fromTokenStrings({{"行", {"xing2"}}, {"好", {"hao3"}}});
    const auto second = MandarinCustomLexicon::fromTokenStrings({{"行", {"hang2"}}, {"银行家", {"yin2", "hang2", "jia1"}}});
    // Where both lexicons define a word, the argument's entry wins. The count of 3 is 行, 好 and
    // 银行家, and the key maximum is taken over the merged entries.
    const MandarinCustomLexicon merged = first.merged(second);
    EXPECT_EQ(merged.count(), 3u);
    EXPECT_THAT(merged.entries().at("行"), ElementsAre(syllable("hang", 2)));
    EXPECT_EQ(merged.maxKeyCharCount(), 3);
}

TEST(MandarinCustomLexiconTest, loadReadsAFileAndRefusesOtherEncodings) {
    testsupport::TemporaryDirectory folder;
    const auto file = folder.path() / "lexicon.txt";
    testsupport::writeFile(file, "行 hang2\n");
    EXPECT_EQ(MandarinCustomLexicon::load(file).count(), 1u);
    // These bytes are not valid UTF-8, so load refuses the file with its path in the message.
    testsupport::writeFile(file, "\xD0\xD0 hang2\n");
    EXPECT_THAT([&] { MandarinCustomLexicon::load(file); },
                ThrowsMessage<KokoroAneError>(StrEq(failure("file is not valid UTF-8 at " + file.string()))));
    // A missing file surfaces as std::filesystem::filesystem_error, not as KokoroAneError.
    EXPECT_THROW(MandarinCustomLexicon::load(folder.path() / "missing.txt"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace sonalith
