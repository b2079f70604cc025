#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/MandarinAssetSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

MandarinPinyinDict tinyDict() {
    return MandarinPinyinDict(MandarinPinyinDict::parsePhrases(testsupport::pinyinPhrasesBytes(testsupport::mandarinTinyPhrases())),
                              MandarinPinyinDict::parseSingles(testsupport::pinyinSinglesBytes(testsupport::mandarinTinySingles())));
}

MandarinJiebaHmm tinyHmm() {
    const testsupport::JiebaHmmFiles files = testsupport::mandarinTinyJiebaHmm();
    return MandarinJiebaHmm(MandarinJiebaHmmTables(files.start, files.trans, files.emit));
}

MandarinG2P dictOnly(const MandarinCustomLexicon& lexicon = MandarinCustomLexicon::empty()) {
    return MandarinG2P(tinyDict(), lexicon);
}

struct PhonemeCase {
    const char* name;
    std::string text;
    std::string phonemes;
};
class MandarinG2PDictionaryTest : public ::testing::TestWithParam<PhonemeCase> {};
class MandarinG2PDigitOneTest : public ::testing::TestWithParam<PhonemeCase> {};

TEST_P(MandarinG2PDictionaryTest, phonemizesWithTheDictionaryAlone) {
    EXPECT_EQ(dictOnly().phonemize(GetParam().text), GetParam().phonemes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MandarinG2PDictionaryTest,
    ::testing::Values(
        PhonemeCase{"helloWorld", "你好，世界！", "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4!"},
        // ASCII cuts the stretch: the second 好 keeps tone 3 and 你好 is sandhied on its own.
        PhonemeCase{"asciiCutsSandhi", "你好abc好", "ㄋㄧ2ㄏㄠ3abcㄏㄠ3"},
        PhonemeCase{"commaCutsSandhi", "你，好", "ㄋㄧ3,ㄏㄠ3"},
        PhonemeCase{"sandhiAcrossWords", "很好", "ㄏㄣ2ㄏㄠ3"},
        PhonemeCase{"erhua", "花儿", "ㄏ穵ㄦ1"},
        PhonemeCase{"yiAndBu", "一天不对", "ㄧ4ㄊ言1ㄅㄨ2ㄉ为4"},
        PhonemeCase{"kanaPassesThrough", "かなカナ", "かなカナ"},
        // Digits are hanzi before segmentation; 二 reads er but only 儿 is the erhua suffix, so
        // the year keeps its four syllables.
        PhonemeCase{"numbersFirst", "2024年", "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2"},
        PhonemeCase{"ling", "〇", "〇"},
        PhonemeCase{"fullWidthQuotesAndSpaces", "  「你」\u3000 好 ", "“ㄋㄧ3” ㄏㄠ3"},
        PhonemeCase{"unknownCharacterIsLiteral", "你猫好", "ㄋㄧ3猫ㄏㄠ3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MandarinG2PTest, emptyTextsFail) {
    const MandarinG2P g2p = dictOnly();
    for (const std::string text : {"", "   ", "\n\t"}) {
        EXPECT_THAT([&] { g2p.phonemize(text); },
                    ThrowsMessage<KokoroAneError>(StrEq("KokoroAne input processing failed: (empty input)")));
    }
}

TEST(MandarinG2PTest, customWordsComeBeforePhrasesAndFlushTheRunFirst) {
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::fromTokenStrings(
        {{"北京", {"bei3", "jing1"}}, {"你", {"@ㄋㄧ3"}}, {"世界和", {"shi4", "@ㄐㄝ4", "he2"}}, {"ab", {"a1"}}});
    const MandarinG2P g2p = dictOnly(lexicon);
    EXPECT_EQ(g2p.phonemize("我爱北京"), "我3ㄞ4ㄅㄟ3ㄐ应1");
    // 你 from the lexicon is a phoneme string: it wins over the phrase 你好 and cuts sandhi.
    EXPECT_EQ(g2p.phonemize("你好"), "ㄋㄧ3ㄏㄠ3");
    EXPECT_EQ(g2p.phonemize("世界和"), "ㄕ十4ㄐㄝ4ㄏㄜ2");
    EXPECT_EQ(g2p.phonemize("ab"), "ab");  // never matched at an ASCII character
}

TEST(MandarinG2PTest, theSegmenterCutsRunsIntoWordsForPhraseLookUp) {
    // Without a segmenter 北 and 京 are single characters; with it 北京 is one word, still read
    // from the singles when no phrase has it.
    const MandarinG2P withHmm(tinyDict(), tinyHmm(), nullptr);
    EXPECT_EQ(withHmm.phonemize("北京很好"), "ㄅㄟ3ㄐ应1ㄏㄣ2ㄏㄠ3");
    EXPECT_TRUE(withHmm.hasJiebaHmm());
    EXPECT_FALSE(withHmm.hasG2pw());
}

// The model's pick is spelled with the dictionary path's symbols and takes part in sandhi: the
// catalogue label ㄒㄧㄥˊ must come out as ㄒ应2, and 很好 with the pick ㄏㄠˇ as hen2 hao3.
TEST(MandarinG2PTest, polyphonePicksAreSpelledAndSandhiedLikeDictionaryReadings) {
    testsupport::TemporaryDirectory folder;
    testsupport::writeMandarinG2pwFolder(folder.path());
    auto g2pw = std::make_shared<const MandarinG2pwModel>(
        ml::Model::load(folder.path() / "g2pw.mlmodelc"), MandarinBertTokenizer::load(folder.path() / "vocab.txt"),
        MandarinPolyphoneCatalog::load(folder.path() / "POLYPHONIC_CHARS.txt"), MandarinBertTokenizer::defaultMaxLength);
    const MandarinG2P g2p(tinyDict(), tinyHmm(), g2pw);
    EXPECT_EQ(g2p.phonemize("银行"), "阴2ㄏㄤ2");
    EXPECT_EQ(g2p.phonemize("行走"), dictOnly().phonemize("行走"));
    EXPECT_EQ(g2p.phonemize("行走"), "ㄒ应2ㄗㄡ3");
    EXPECT_EQ(g2p.phonemize("很好"), "ㄏㄣ2ㄏㄠ3");
    EXPECT_EQ(g2p.phonemize("我爱好"), "我3ㄞ4ㄏㄠ4");  // the pick ㄏㄠˋ, not the dictionary's first reading
    // The pick joins the third-tone run of the phrase before it.
    EXPECT_EQ(g2p.phonemize("你好很好"), "ㄋㄧ2ㄏㄠ2ㄏㄣ2ㄏㄠ3");
}

// The tiny dictionary with the numerals it lacks.
MandarinG2P withNumerals() {
    MandarinPinyinDict::Singles singles = MandarinPinyinDict::parseSingles(
        testsupport::pinyinSinglesBytes(testsupport::mandarinTinySingles()));
    singles.insert({{U'九', {"jiǔ"}}, {U'十', {"shí"}}, {U'百', {"bǎi"}}, {U'点', {"diǎn"}}, {U'个', {"gè"}}});
    return MandarinG2P(MandarinPinyinDict({}, std::move(singles)), MandarinCustomLexicon::empty());
}

// A 一 read out as a digit keeps tone 1; one that counts something still changes.
TEST_P(MandarinG2PDigitOneTest, keepsTheFirstToneOfDigits) {
    EXPECT_EQ(withNumerals().phonemize(GetParam().text), GetParam().phonemes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MandarinG2PDigitOneTest,
    ::testing::Values(
        PhonemeCase{"yearReadDigitByDigit", "2011年", "ㄦ4ㄌ应2ㄧ1ㄧ1ㄋ言2"},
        PhonemeCase{"digitsWrittenInHanzi", "一九四一", "ㄧ1ㄐ又3ㄙㄭ4ㄧ1"},
        PhonemeCase{"afterAPlaceWord", "十一年", "ㄕ十2ㄧ1ㄋ言2"},
        PhonemeCase{"decimalFraction", "2.11", "ㄦ4ㄉ言3ㄧ1ㄧ1"},
        PhonemeCase{"countingOneStillChanges", "一天一个", "ㄧ4ㄊ言1ㄧ2ㄍㄜ4"},
        PhonemeCase{"hundredStillChanges", "100", "ㄧ4ㄅㄞ3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MandarinG2PTest, aPickThatIsNoBopomofoSyllableKeepsTheDictionaryReadingWithAWarning) {
    testsupport::TemporaryDirectory folder;
    testsupport::writeMandarinG2pwFolder(folder.path());
    // Same class order as the tiny catalogue, but 行's first label is not one syllable.
    testsupport::writeFile(folder.path() / "POLYPHONIC_CHARS.txt", "好\tㄏㄠˇ\n好\tㄏㄠˋ\n行 ㄒㄧㄥˊ\x1b\n行 ㄏㄤˊ\n");
    auto g2pw = std::make_shared<const MandarinG2pwModel>(
        ml::Model::load(folder.path() / "g2pw.mlmodelc"), MandarinBertTokenizer::load(folder.path() / "vocab.txt"),
        MandarinPolyphoneCatalog::load(folder.path() / "POLYPHONIC_CHARS.txt"), MandarinBertTokenizer::defaultMaxLength);
    const MandarinG2P g2p(tinyDict(), std::nullopt, g2pw);
    std::string phonemes;
    const std::vector<std::string> lines = testing::logLinesDuring("MandarinG2P", [&] { phonemes = g2p.phonemize("行走"); });
    EXPECT_EQ(phonemes, "ㄒ应2ㄗㄡ3");
    EXPECT_THAT(lines, ElementsAre("WARN g2pW reading 'ㄒㄧㄥˊ\\x1B' is not a bopomofo syllable \u2014 keeping dict pick"));
}

TEST(MandarinG2PTest, aFailingPolyphoneModelFallsBackToTheDictionaryWithAWarning) {
    testsupport::TemporaryDirectory folder;
    testsupport::writeMandarinG2pwFolder(folder.path(), {.outputName = "scores"});
    auto g2pw = std::make_shared<const MandarinG2pwModel>(
        ml::Model::load(folder.path() / "g2pw.mlmodelc"), MandarinBertTokenizer::load(folder.path() / "vocab.txt"),
        MandarinPolyphoneCatalog::load(folder.path() / "POLYPHONIC_CHARS.txt"), MandarinBertTokenizer::defaultMaxLength);
    const MandarinG2P g2p(tinyDict(), std::nullopt, g2pw);
    std::string phonemes;
    const std::vector<std::string> lines = testing::logLinesDuring("MandarinG2P", [&] { phonemes = g2p.phonemize("银行"); });
    EXPECT_EQ(phonemes, "阴2ㄒ应2");
    EXPECT_THAT(lines, ElementsAre("WARN g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 "
                                   "falling back to dict pick"));
}

TEST(MandarinG2PTest, untranslatableSyllablesAreDroppedWithAWarning) {
    const MandarinPinyinDict dict({}, {{U'嗯', {"ňg"}}, {U'好', {"hǎo"}}});
    const MandarinG2P g2p(dict, MandarinCustomLexicon::empty());
    std::string phonemes;
    const auto lines = testing::logLinesDuring("MandarinG2P", [&] { phonemes = g2p.phonemize("嗯好"); });
    EXPECT_EQ(phonemes, "ㄏㄠ3");
    // Reported as sandhi left it: ng3 before hao3 became ng2.
    EXPECT_THAT(lines, ElementsAre("WARN Mandarin G2P dropped untranslatable syllable 'ng2'"));
    std::string message;
    testing::captureStandardStreams([&] {
        try {
            g2p.phonemize("嗯");
        } catch (const KokoroAneError& error) {
            message = error.what();
        }
    });
    EXPECT_EQ(message, "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input '嗯'");
}

TEST(MandarinG2PTest, copiesKeepTheirOwnCustomLexicon) {
    MandarinG2P g2p = dictOnly();
    const MandarinG2P copy = g2p;
    g2p.setCustomLexicon(MandarinCustomLexicon::fromTokenStrings({{"行", {"hang2"}}}));
    EXPECT_EQ(g2p.phonemize("行"), "ㄏㄤ2");
    EXPECT_EQ(copy.phonemize("行"), "ㄒ应2");
    EXPECT_TRUE(copy.customLexicon().isEmpty());
}

TEST(MandarinG2PTest, looksLikeHanziFindsIdeographs) {
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi(""));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("ㄋㄧ3ㄏㄠ3"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("Hello, world"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("かな"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("abc〇"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("x你"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\U00020000"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\uF900"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\u3400"));
}

}  // namespace
}  // namespace sonalith
