/*
 * Tests MandarinBertTokenizer: loading vocab.txt, where each token's id is its zero-based line
 * number, and the check for required special tokens. It also tests encode, which builds
 * fixed-length [CLS] … [SEP] ids padded with [PAD], an attention mask, all-zero token types, and
 * the position of each character in the ids.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace sonalith {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The temporary folder is deleted when this returns, so the returned tokenizer must already hold
// the whole vocabulary in memory.
MandarinBertTokenizer loaded(const std::string& text) {
    testsupport::TemporaryDirectory folder;
    testsupport::writeFile(folder.path() / "vocab.txt", text);
    return MandarinBertTokenizer::load(folder.path() / "vocab.txt");
}

TEST(MandarinBertTokenizerTest, idsAreLineNumbersWhateverTheLineEnds) {
    // LF, CRLF, no final newline, and a final bare CR all give exactly four ids. The trailing CR
    // is stripped and no empty entry follows a final newline.
    for (const std::string text : {"[PAD]\n[UNK]\n[CLS]\n[SEP]\n", "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n",
                                   "[PAD]\n[UNK]\n[CLS]\n[SEP]", "[PAD]\n[UNK]\n[CLS]\n[SEP]\r"}) {
        const MandarinBertTokenizer tokenizer = loaded(text);
        EXPECT_EQ(tokenizer.padId(), 0);
        EXPECT_EQ(tokenizer.unkId(), 1);
        EXPECT_EQ(tokenizer.clsId(), 2);
        EXPECT_EQ(tokenizer.sepId(), 3);
        EXPECT_EQ(tokenizer.vocab().size(), 4u);
    }
}

TEST(MandarinBertTokenizerTest, emptyMiddleLinesCountAndRepeatsTakeTheLaterLine) {
    // The empty second line takes id 1, pushing [UNK] to 2. 行 sits on lines with index 5 and 6 and
    // keeps the later id 6. A CR inside a line stays part of the token.
    const MandarinBertTokenizer tokenizer = loaded("[PAD]\n\n[UNK]\n[CLS]\n[SEP]\n行\n行\na\rb\n");
    EXPECT_EQ(tokenizer.vocab().at(""), 1);
    EXPECT_EQ(tokenizer.unkId(), 2);
    EXPECT_EQ(tokenizer.vocab().at("行"), 6);
    EXPECT_EQ(tokenizer.vocab().at("a\rb"), 7);
}

TEST(MandarinBertTokenizerTest, missingSpecialTokensAndEmptyFilesFail) {
    EXPECT_THAT([] { loaded("[PAD]\n[UNK]\n"); },
                ThrowsMessage<MandarinBertTokenizer::LoadError>(StrEq("BERT vocab is missing required special token '[CLS]'")));
    EXPECT_THAT([] { loaded("[PAD]\n[UNK]\n[CLS]\n"); },
                ThrowsMessage<MandarinBertTokenizer::LoadError>(StrEq("BERT vocab is missing required special token '[SEP]'")));
    // A file with one empty line fails on [CLS], not on the absent [PAD] or [UNK].
    EXPECT_THAT([] { loaded("\n"); },
                ThrowsMessage<MandarinBertTokenizer::LoadError>(StrEq("BERT vocab is missing required special token '[CLS]'")));
    testsupport::TemporaryDirectory folder;
    // A zero-byte file gets its own message with the path, unlike "\n", which counts as one empty
    // line.
    testsupport::writeFile(folder.path() / "vocab.txt", "");
    EXPECT_THAT([&] { MandarinBertTokenizer::load(folder.path() / "vocab.txt"); },
                ThrowsMessage<MandarinBertTokenizer::LoadError>(
                    StrEq("BERT vocab at " + (folder.path() / "vocab.txt").string() + " is empty")));
}

TEST(MandarinBertTokenizerTest, encodesCharactersBetweenClsAndSepThenPads) {
    const MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"银", 4}, {"行", 5}});
    // The result is 8 ids: [CLS], 3 characters and [SEP] make 5, and 3 pads follow. "x" is not in
    // the vocabulary, so it becomes [UNK] id 1.
    const MandarinBertTokenizer::Encoded encoded = tokenizer.encode({"银", "行", "x"}, 8);
    EXPECT_THAT(encoded.inputIds, ElementsAre(2, 4, 5, 1, 3, 0, 0, 0));
    EXPECT_THAT(encoded.attentionMask, ElementsAre(1, 1, 1, 1, 1, 0, 0, 0));
    EXPECT_THAT(encoded.tokenTypeIds, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
    // The positions are the characters' indices in inputIds, starting at 1 because [CLS] takes
    // index 0.
    EXPECT_THAT(encoded.tokenPositionForChar, ElementsAre(1, 2, 3));
}

TEST(MandarinBertTokenizerTest, emptyAndOverlongTextsKeepTheFixedLength) {
    const MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"行", 5}});
    // With no characters the ids are [CLS], [SEP] and then 510 pads, and only those two positions
    // are masked in.
    const MandarinBertTokenizer::Encoded none = tokenizer.encode({}, 512);
    ASSERT_EQ(none.inputIds.size(), 512u);
    EXPECT_EQ(none.inputIds[0], 2);
    EXPECT_EQ(none.inputIds[1], 3);
    EXPECT_THAT(std::vector<int32_t>(none.inputIds.begin() + 2, none.inputIds.end()), Each(0));
    EXPECT_EQ(std::count(none.attentionMask.begin(), none.attentionMask.end(), 1), 2);
    EXPECT_TRUE(none.tokenPositionForChar.empty());

    // 600 characters are cut to 512 − 2 = 510 so that [SEP] still ends the ids. Positions run from
    // 1 to 510, and the remaining 90 characters get none.
    const MandarinBertTokenizer::Encoded cut = tokenizer.encode(std::vector<std::string>(600, "行"), 512);
    ASSERT_EQ(cut.inputIds.size(), 512u);
    EXPECT_EQ(cut.inputIds.front(), 2);
    EXPECT_EQ(cut.inputIds.back(), 3);
    EXPECT_THAT(std::vector<int32_t>(cut.inputIds.begin() + 1, cut.inputIds.end() - 1), Each(5));
    EXPECT_THAT(cut.attentionMask, Each(1));
    ASSERT_EQ(cut.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(cut.tokenPositionForChar.front(), 1);
    EXPECT_EQ(cut.tokenPositionForChar.back(), 510);

    // A length of 2 leaves no room for any character, so the one character is dropped and gets no
    // position.
    const MandarinBertTokenizer::Encoded minimal = tokenizer.encode({"行"}, 2);
    EXPECT_THAT(minimal.inputIds, ElementsAre(2, 3));
    EXPECT_TRUE(minimal.tokenPositionForChar.empty());
}

}  // namespace
}  // namespace sonalith
