/*
 * Tests SSML processing: phoneme, sub and say-as elements give way to their content, alias or
 * spoken form, and each phoneme element also yields a phonetic override tied to a word index in
 * the processed text. An element lacking its required attribute, and any other element, stays as
 * written. Word index cases probe what counts as a word: apostrophes, emoji, combining marks and
 * flags split across an element. The tag parser is also checked on its own for order and byte
 * ranges.
 */
#include "Sonalith/TTS/SSML/SSMLProcessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Word indexes in the order the overrides are returned.
std::vector<int64_t> wordIndexes(const SSMLProcessingResult& result) {
    std::vector<int64_t> indexes;
    for (const TtsPhoneticOverride& override : result.phoneticOverrides) indexes.push_back(override.wordIndex);
    return indexes;
}

TEST(SSMLProcessorTest, phonemeElementBecomesItsContentAndAnOverride) {
    const SSMLProcessingResult result =
        SSMLProcessor::process("I say <phoneme alphabet='ipa' ph='t\u0259\u02c8me\u026ato\u028a'>tomato</phoneme> today");
    EXPECT_EQ(result.text, "I say tomato today");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const TtsPhoneticOverride& override = result.phoneticOverrides[0];
    // Two words, "I" and "say", come before the element.
    EXPECT_EQ(override.wordIndex, 2);
    EXPECT_THAT(override.tokens, ElementsAre("t\u0259\u02c8me\u026ato\u028a"));
    // tokens holds the whole value as one token since it has no spaces, while scalarTokens holds
    // one entry per Unicode scalar.
    EXPECT_THAT(override.scalarTokens,
                ElementsAre("t", "\u0259", "\u02c8", "m", "e", "\u026a", "t", "o", "\u028a"));
    EXPECT_EQ(override.raw, "t\u0259\u02c8me\u026ato\u028a");
    EXPECT_EQ(override.word, "tomato");
}

TEST(SSMLProcessorTest, phonemeValuesSplitAtSpacesAndKeepTheirRawForm) {
    const auto spaced = SSMLProcessor::process("<phoneme ph=' h \u0259  l o\u028a'> hello </phoneme>");
    ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
    // Empty pieces between repeated spaces are dropped. raw keeps the spacing, word is trimmed,
    // and the text keeps the spaces around the content.
    EXPECT_THAT(spaced.phoneticOverrides[0].tokens, ElementsAre("h", "\u0259", "l", "o\u028a"));
    EXPECT_EQ(spaced.phoneticOverrides[0].raw, " h \u0259  l o\u028a");
    EXPECT_EQ(spaced.phoneticOverrides[0].word, "hello");
    EXPECT_EQ(spaced.text, " hello ");

    const auto blank = SSMLProcessor::process("<phoneme ph='   '>x</phoneme>");
    ASSERT_EQ(blank.phoneticOverrides.size(), 1u);
    // A value of only spaces gives one empty token, yet each space is still a scalar token.
    EXPECT_THAT(blank.phoneticOverrides[0].tokens, ElementsAre(""));
    EXPECT_THAT(blank.phoneticOverrides[0].scalarTokens, ElementsAre(" ", " ", " "));
}

struct SsmlTextCase {
    const char* name;
    std::string text;
    std::string processed;
    size_t overrideCount;
};

class SSMLProcessorTextTest : public ::testing::TestWithParam<SsmlTextCase> {};

TEST_P(SSMLProcessorTextTest, replacesOnlyRecognisedElements) {
    const SSMLProcessingResult result = SSMLProcessor::process(GetParam().text);
    EXPECT_EQ(result.text, GetParam().processed);
    EXPECT_EQ(result.phoneticOverrides.size(), GetParam().overrideCount);
}

// Tag and attribute names match in any case, and the quotes may differ at each end. An empty alias
// leaves the spaces on both sides, and a sub holding a say-as keeps its own tags while the inner
// element is replaced.
INSTANTIATE_TEST_SUITE_P(
    Elements, SSMLProcessorTextTest,
    ::testing::Values(
        SsmlTextCase{"noMarkup", "Tom & Jerry > \"5\"", "Tom & Jerry > \"5\"", 0},
        SsmlTextCase{"doubleQuotesAndCapitals", "<PHONEME PH=\"a\">x</PHONEME>", "x", 1},
        SsmlTextCase{"mixedQuotes", "<phoneme ph=\"a'>x</phoneme>", "x", 1},
        SsmlTextCase{"phonemeWithoutPh", "<phoneme alphabet='ipa'>x</phoneme>", "<phoneme alphabet='ipa'>x</phoneme>", 0},
        SsmlTextCase{"subWithoutAlias", "<sub>WWW</sub>", "<sub>WWW</sub>", 0},
        SsmlTextCase{"sayAsWithoutInterpretAs", "<say-as format='y'>1999</say-as>", "<say-as format='y'>1999</say-as>", 0},
        SsmlTextCase{"sub", "<sub alias='World Wide Web'>WWW</sub> pages", "World Wide Web pages", 0},
        SsmlTextCase{"emptyAliasRemovesTheElement", "a <sub alias=''>b</sub> c", "a  c", 0},
        SsmlTextCase{"sayAsCardinal", "<say-as interpret-as='cardinal'>42</say-as>", "forty-two", 0},
        SsmlTextCase{"sayAsDate", "<say-as interpret-as='date' format='dmy'>25/12/2023</say-as>",
                 "twenty-fifth December twenty twenty-three", 0},
        SsmlTextCase{"sayAsAcrossLines", "<Say-As\ninterpret-as=\"digits\">1\n2</Say-As>", "one two", 0},
        SsmlTextCase{"otherElementsStay", "<speak>Hi</speak>", "<speak>Hi</speak>", 0},
        SsmlTextCase{"subAroundSayAsKeepsItsTags", "<sub alias='x'><say-as interpret-as='cardinal'>5</say-as></sub>",
                 "<sub alias='x'>five</sub>", 0},
        SsmlTextCase{"everyKindInOneText",
                 "\u00c9t\u00e9 <sub alias='Doctor'>Dr.</sub> <phoneme ph='x'>Who</phoneme> at "
                 "<say-as interpret-as='time'>7:05</say-as>",
                 "\u00c9t\u00e9 Doctor Who at seven oh five", 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct IndexCase {
    const char* name;
    std::string text;
    std::vector<int64_t> wordIndexes;
};

class SSMLWordIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(SSMLWordIndexTest, countsTheWordsOfTheProcessedTextBeforeTheElement) {
    EXPECT_EQ(wordIndexes(SSMLProcessor::process(GetParam().text)), GetParam().wordIndexes);
}

// Worked for elementsAmongAliases: the text becomes "x a b, y! z one two w", so y follows three
// words, z four, since the empty alias adds none, and w seven. A combining mark or second flag
// half at the start of the content joins what comes before it, so that word runs into the element
// and is not counted.
INSTANTIATE_TEST_SUITE_P(
    Words, SSMLWordIndexTest,
    ::testing::Values(
        IndexCase{"atStart", "<phoneme ph='a'>x</phoneme> rest", {0}},
        IndexCase{"wordRunningUpToTheElementIsNotCounted", "word<phoneme ph='a'>x</phoneme>", {0}},
        IndexCase{"apostrophesBelongToWords", "don\u02bct don't <phoneme ph='a'>x</phoneme>", {2}},
        IndexCase{"emojiAreWords", "\U0001F600 ok, <phoneme ph='a'>x</phoneme>", {2}},
        IndexCase{"twoPhonemesCountReturnedWords", "<phoneme ph='a'>x</phoneme> <phoneme ph='b'>y</phoneme>", {0, 1}},
        IndexCase{"aliasWordsToTheLeftCount", "<sub alias='one two three'>x</sub> <phoneme ph='p'>y</phoneme>", {3}},
        IndexCase{"sayAsWordsToTheLeftCount",
                  "<say-as interpret-as='cardinal'>21</say-as> and <phoneme ph='p'>y</phoneme>", {3}},
        IndexCase{"contentStartingWithACombiningMark", "one cafe<phoneme ph='a'>\u0301 x</phoneme> two", {1}},
        IndexCase{"flagHalvesAroundTheElement", "a \U0001F1EB<phoneme ph='a'>\U0001F1F7 b</phoneme> c", {1}},
        IndexCase{"apostropheWithAMarkBeforeTheElement", "it'<phoneme ph='a'>\u0301s</phoneme> ok", {0}},
        IndexCase{"elementsAmongAliases",
                  "x <sub alias='a b'>s</sub>, <phoneme ph='p'>y</phoneme>! <sub alias=''>t</sub>"
                  "<phoneme ph='q'>z</phoneme> <say-as interpret-as='digits'>12</say-as> <phoneme ph='r'>w</phoneme>",
                  {3, 4, 7}},
        IndexCase{"emptyContentAtTheEnd", "end. <phoneme ph='a'></phoneme>", {1}},
        IndexCase{"adjacentElements", "<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme>,<phoneme ph='c'>z</phoneme>",
                  {0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSMLProcessorTest, overridesSharingAWordIndexListTheLaterElementFirst) {
    const SSMLProcessingResult result =
        SSMLProcessor::process("<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme>,<phoneme ph='c'>z</phoneme>");
    std::vector<std::string> raws;
    for (const TtsPhoneticOverride& override : result.phoneticOverrides) raws.push_back(override.raw);
    // x and y share index 0, as x runs up to y, and y's element comes first. z, after "xy,", gets
    // index 1.
    EXPECT_THAT(raws, ElementsAre("b", "a", "c"));
    EXPECT_EQ(result.text, "xy,z");
}

TEST(SSMLTagParserTest, ordersElementsLastFirstWithByteRanges) {
    // "é" takes two bytes, so the ranges are byte offsets.
    const std::string text = "\u00e9 <say-as interpret-as='digits'>12</say-as> <sub alias='b'>a</sub> <phoneme ph='p'>w</phoneme>";
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 3u);
    // Elements come last first, whatever their kind.
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::Phoneme>(tags[0].type));
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::Sub>(tags[1].type));
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::SayAs>(tags[2].type));
    EXPECT_EQ(text.substr(tags[2].rangeBegin, tags[2].rangeEnd - tags[2].rangeBegin),
              "<say-as interpret-as='digits'>12</say-as>");
    EXPECT_EQ(text.substr(tags[0].rangeBegin, tags[0].rangeEnd - tags[0].rangeBegin), "<phoneme ph='p'>w</phoneme>");
    const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tags[0].type);
    // alphabet defaults to ipa when absent, and a missing format stays empty.
    EXPECT_EQ(phoneme.alphabet, "ipa");
    const auto& sayAs = std::get<SSMLParsedTag::SayAs>(tags[2].type);
    EXPECT_EQ(sayAs.format, std::nullopt);
}

TEST(SSMLProcessorTest, emojiAndApostrophesAreWordCharacters) {
    EXPECT_TRUE(isEmoji("\U0001F600"));
    // "#" counts as emoji, as does a heart with a variation selector; a letter and a space do not.
    EXPECT_TRUE(isEmoji("#"));
    EXPECT_TRUE(isEmoji("\u2764\uFE0F"));
    EXPECT_FALSE(isEmoji("a"));
    EXPECT_FALSE(isEmoji(" "));
    // Five apostrophe characters are accepted, the prime among them.
    EXPECT_EQ(phoneticApostropheCharacters().size(), 5u);
    EXPECT_TRUE(phoneticApostropheCharacters().contains("\u2032"));
}

}  // namespace
}  // namespace sonalith
