#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

struct TextChunkCase {
    const char* name;
    std::string text;
    int maxLen;
    std::vector<std::string> chunks;
};

class Supertonic3TextChunkerTest : public ::testing::TestWithParam<TextChunkCase> {};

TEST_P(Supertonic3TextChunkerTest, chunks) {
    EXPECT_EQ(Supertonic3TextChunker::chunk(GetParam().text, GetParam().maxLen), GetParam().chunks);
}

const std::string kSentenceA = repeated("a", 34) + ".";
const std::string kSentenceB = repeated("b", 34) + ".";

INSTANTIATE_TEST_SUITE_P(
    Cases, Supertonic3TextChunkerTest,
    ::testing::Values(
        TextChunkCase{"empty", "", 70, {}},
        TextChunkCase{"whitespaceOnly", " \n\t\u3000 ", 70, {}},
        TextChunkCase{"seventyCharactersStayWhole", kSentenceA + " " + repeated("b", 34), 70,
                  {kSentenceA + " " + repeated("b", 34)}},
        TextChunkCase{"seventyOneCharactersOfTwoSentences", kSentenceA + " " + kSentenceB, 70, {kSentenceA, kSentenceB}},
        TextChunkCase{"charactersNotScalarsAreCounted", repeated("e\u0301", 70), 70, {repeated("e\u0301", 70)}},
        TextChunkCase{"paragraphsSplitAtBlankLines", "One.\n  \t\nTwo.\n\nThree", 70, {"One.", "Two.", "Three"}},
        TextChunkCase{"aSingleLineBreakStaysInsideItsChunk", "One\nTwo.", 70, {"One\nTwo."}},
        TextChunkCase{"abbreviationsDoNotEndSentences", "Dr. Smith arrived at the house. He sat down on a chair.", 40,
                  {"Dr. Smith arrived at the house.", "He sat down on a chair."}},
        TextChunkCase{"sentencesPackTogetherWithinTheLimit", "Aa. Bb. Cc. Dd.", 7, {"Aa. Bb.", "Cc. Dd."}},
        TextChunkCase{"longSentenceCutAtCommasThenWords", "red, green, blue and yellow and purple and orange.", 30,
                  {"red, green", "blue and yellow and purple and", "orange."}},
        TextChunkCase{"commaFreeSentenceCutAtSpaces", "one two three four five six", 10,
                  {"one two", "three four", "five six"}},
        TextChunkCase{"aWordLongerThanTheLimitStaysWhole", repeated("x", 100), 70, {repeated("x", 100)}},
        TextChunkCase{"koreanLimit", repeated("\uac00", 57) + " " + repeated("\uac01", 3), 57,
                  {repeated("\uac00", 57), repeated("\uac01", 3)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Supertonic3TextChunkerStepsTest, splitSentencesKeepsMarksAndTheFollowingSpace) {
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("Dr. Smith arrived. He sat down."),
                ElementsAre("Dr. Smith arrived. ", "He sat down."));
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("Hi!\u2003Ok? Fine"), ElementsAre("Hi!\u2003", "Ok? ", "Fine"));
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("See Ph.D. St. Ave. etc. now"),
                ElementsAre("See Ph.D. St. Ave. etc. now"));
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("dr. no. x"), ElementsAre("dr. ", "no. ", "x"));
}

TEST(Supertonic3TextChunkerStepsTest, splitParagraphsNeedsTwoLineBreaks) {
    EXPECT_THAT(Supertonic3TextChunker::splitParagraphs("a\n\nb\n\n"), ElementsAre("a", "b"));
    EXPECT_THAT(Supertonic3TextChunker::splitParagraphs("a\r\n\r\nb"), ElementsAre("a\r", "b"));
    EXPECT_THAT(Supertonic3TextChunker::splitParagraphs("a\n\vb"), ElementsAre("a\n\vb"));  // VT is no ICU space
}

TEST(Supertonic3TextChunkerStepsTest, packWordsAppendsToWhatIsThere) {
    std::vector<std::string> chunks{"before"};
    Supertonic3TextChunker::packWords("  a\u00a0bb \n ccc  ", 4, chunks);
    EXPECT_THAT(chunks, ElementsAre("before", "a bb", "ccc"));
    std::vector<std::string> none;
    Supertonic3TextChunker::packWords(" \n ", 4, none);
    EXPECT_THAT(none, IsEmpty());
}

}  // namespace
}  // namespace sonalith
