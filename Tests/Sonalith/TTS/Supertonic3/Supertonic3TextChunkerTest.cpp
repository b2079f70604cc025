/*
 * Tests for Supertonic3TextChunker, which splits text into chunks that hold at most maxLen
 * characters, counted as grapheme clusters rather than code points. The parameterised cases run
 * the whole chunk call, and the step tests call splitSentences, splitParagraphs and packWords on
 * their own. The behaviour pinned here works in layers. Paragraphs split at blank lines. Whole
 * sentences pack together up to the limit. A sentence that is too long is cut at commas, then at
 * spaces, and a word is cut at the limit itself. The last suite checks that every entry point
 * refuses a limit below one.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Concatenates `piece` `times` times; a count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// One chunking case: `name` becomes the test-name suffix and `chunks` is the exact expected
// output, in order.
struct TextChunkCase {
    const char* name;
    std::string text;
    int maxLen;
    std::vector<std::string> chunks;
};

class Supertonic3TextChunkerTest : public ::testing::TestWithParam<TextChunkCase> {};

// Equality is exact, so trimming, the order of chunks and which separators survive a cut are all
// part of each case.
TEST_P(Supertonic3TextChunkerTest, chunks) {
    EXPECT_EQ(Supertonic3TextChunker::chunk(GetParam().text, GetParam().maxLen), GetParam().chunks);
}

// Each sentence is 35 characters: 34 letters and a stop. Two of them joined by a space make 71,
// one over a limit of 70, so they split. One sentence, a space and 34 more letters make exactly
// 70, so that text stays whole.
const std::string kSentenceA = repeated("a", 34) + ".";
const std::string kSentenceB = repeated("b", 34) + ".";

// Worked example from longSentenceCutAtCommasThenWords at limit 30: "red, green" fits, but the
// rest of the sentence is 38 characters, so it is packed by words. "blue and yellow and purple
// and" is exactly 30, which leaves "orange.". The comma where the cut falls appears in neither
// chunk, while a comma between packed pieces stays. In aWordLongerThanTheLimitIsCutAtTheLimit, the
// 150 x's become 70, 70 and 10, and the last 10 still pack with " cd" into 13 characters.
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
        TextChunkCase{"aWordLongerThanTheLimitIsCutAtTheLimit", "ab " + repeated("x", 150) + " cd", 70,
                  {"ab", repeated("x", 70), repeated("x", 70), repeated("x", 10) + " cd"}},
        TextChunkCase{"aCutNeverSplitsACharacter", repeated("e\u0301", 5), 2, {"e\u0301e\u0301", "e\u0301e\u0301", "e\u0301"}},
        TextChunkCase{"fullWidthMarksEndSentencesWithoutASpace",
                  "\u3042\u3044\u3046\u3002\u304b\u304d\u304f\uff01\u3055\u3057\u3059\uff1f\u305f\u3061\u3064", 8,
                  {"\u3042\u3044\u3046\u3002\u304b\u304d\u304f\uff01", "\u3055\u3057\u3059\uff1f\u305f\u3061\u3064"}},
        TextChunkCase{"fullWidthClauseMarksStayWithTheirClause",
                  "\u3042\u3044\u3046\u3048\u304a\u3001\u304b\u304d\u304f\u3051\u3053\uff0c\u3055\u3057\u3059", 7,
                  {"\u3042\u3044\u3046\u3048\u304a\u3001", "\u304b\u304d\u304f\u3051\u3053\uff0c", "\u3055\u3057\u3059"}},
        TextChunkCase{"koreanLimit", repeated("\uac00", 57) + " " + repeated("\uac01", 3), 57,
                  {repeated("\uac00", 57), repeated("\uac01", 3)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A case for texts with no spaces, where chunking can drop no separator.
struct UnbrokenTextCase {
    const char* name;
    std::string text;
};

class Supertonic3UnbrokenTextTest : public ::testing::TestWithParam<UnbrokenTextCase> {};

// Text without spaces loses nothing at the chunk boundaries, so the chunks put back together are
// the text itself: every character is spoken, and no chunk outgrows the Japanese limit.
TEST_P(Supertonic3UnbrokenTextTest, everyCharacterLandsInAChunkWithinTheLimit) {
    // 57 is also the limit the koreanLimit case above uses.
    const std::vector<std::string> chunks = Supertonic3TextChunker::chunk(GetParam().text, 57);
    std::string joined;
    for (const std::string& chunk : chunks) {
        EXPECT_LE(graphemeClusterCount(chunk), 57u) << chunk;
        joined += chunk;
    }
    // Joining the chunks must give back the input byte for byte, so nothing is trimmed, duplicated
    // or lost at a cut.
    EXPECT_EQ(joined, GetParam().text);
}

// The first text is a 12-character run repeated 27 times, giving 324 characters with no break at
// all, so only hard cuts at the limit can split it. The last text holds a 130-character clause,
// which must be cut inside the clause.
INSTANTIATE_TEST_SUITE_P(
    Japanese, Supertonic3UnbrokenTextTest,
    ::testing::Values(
        UnbrokenTextCase{"noMarksAtAll", repeated("\u4eca\u65e5\u306f\u3068\u3066\u3082\u3044\u3044\u5929\u6c17\u3067\u3059", 27)},
        UnbrokenTextCase{"fullWidthMarksOnly",
                         repeated("\u4eca\u65e5\u306f\u3001\u3068\u3066\u3082\u3044\u3044\u5929\u6c17\u3067\u3059\u306d\u3002", 21)},
        UnbrokenTextCase{"oneClauseLongerThanTheLimit",
                         repeated("\u3042", 130) + "\u3001" + repeated("\u3044", 60) + "\u3002" + repeated("\u3046", 130)}),
    [](const auto& info) { return std::string(info.param.name); });

// Each sentence keeps its closing mark and the whitespace after it, including a non-ASCII space.
// Abbreviations match case-sensitively, so "Dr." ends nothing but "dr." and "no." do. A full-width
// mark ends a sentence with no space after it.
TEST(Supertonic3TextChunkerStepsTest, splitSentencesKeepsMarksAndTheFollowingSpace) {
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("Dr. Smith arrived. He sat down."),
                ElementsAre("Dr. Smith arrived. ", "He sat down."));
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("Hi!\u2003Ok? Fine"), ElementsAre("Hi!\u2003", "Ok? ", "Fine"));
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("See Ph.D. St. Ave. etc. now"),
                ElementsAre("See Ph.D. St. Ave. etc. now"));
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("dr. no. x"), ElementsAre("dr. ", "no. ", "x"));
    EXPECT_THAT(Supertonic3TextChunker::splitSentences("\u306f\u3044\u3002 \u3044\u3044\u3048\uff1f\u3046\u3093"),
                ElementsAre("\u306f\u3044\u3002 ", "\u3044\u3044\u3048\uff1f", "\u3046\u3093"));
}

// A paragraph break is a line feed, optional whitespace, then another line feed. Text before the
// first line feed is kept as it is, so the carriage return stays with "a", and a trailing break
// adds no empty paragraph.
TEST(Supertonic3TextChunkerStepsTest, splitParagraphsNeedsTwoLineBreaks) {
    EXPECT_THAT(Supertonic3TextChunker::splitParagraphs("a\n\nb\n\n"), ElementsAre("a", "b"));
    EXPECT_THAT(Supertonic3TextChunker::splitParagraphs("a\r\n\r\nb"), ElementsAre("a\r", "b"));
    // The vertical tab between the line feed and "b" does not count as blank-line whitespace, so
    // the text stays one paragraph.
    EXPECT_THAT(Supertonic3TextChunker::splitParagraphs("a\n\vb"), ElementsAre("a\n\vb"));  // VT is no ICU space
}

// packWords appends to the vector it is given rather than replacing its contents. Any whitespace,
// including a no-break space or a line break, separates words, and packed words are rejoined with
// one plain space. "a bb" is exactly the limit of 4.
TEST(Supertonic3TextChunkerStepsTest, packWordsAppendsToWhatIsThere) {
    std::vector<std::string> chunks{"before"};
    Supertonic3TextChunker::packWords("  a\u00a0bb \n ccc  ", 4, chunks);
    EXPECT_THAT(chunks, ElementsAre("before", "a bb", "ccc"));
    std::vector<std::string> none;
    // Whitespace-only input adds no chunk at all.
    Supertonic3TextChunker::packWords(" \n ", 4, none);
    EXPECT_THAT(none, IsEmpty());
}

// `step` is called with `maxLen` and must throw.
struct LimitCase {
    const char* name;
    int maxLen;
    std::function<void(int)> step;
};

class Supertonic3ChunkerLimitTest : public ::testing::TestWithParam<LimitCase> {};

// A word longer than the limit is cut into pieces of the limit's length: a limit of 0 added
// empty pieces for ever.
TEST_P(Supertonic3ChunkerLimitTest, belowOneIsRefused) {
    // The message must repeat the refused value, for example "(got -5)".
    EXPECT_THAT([] { GetParam().step(GetParam().maxLen); },
                ThrowsMessage<Supertonic3Error>(StrEq("Supertonic3 invalid maxLen: a chunk must hold at least 1 character (got " +
                                                      std::to_string(GetParam().maxLen) + ")")));
}

// Shared output vector for the pack calls below; each of those calls is expected to throw.
std::vector<std::string> unused;

// chunkBlankText shows that the limit is checked even for text that would yield no chunks, so
// validation comes before the empty-text shortcut. Each pack step also validates the limit itself,
// not only chunk.
INSTANTIATE_TEST_SUITE_P(
    Steps, Supertonic3ChunkerLimitTest,
    ::testing::Values(
        LimitCase{"chunkZero", 0, [](int maxLen) { Supertonic3TextChunker::chunk("Hello there.", maxLen); }},
        LimitCase{"chunkNegative", -5, [](int maxLen) { Supertonic3TextChunker::chunk("Hello there.", maxLen); }},
        LimitCase{"chunkBlankText", 0, [](int maxLen) { Supertonic3TextChunker::chunk(" ", maxLen); }},
        LimitCase{"packSentences", 0, [](int maxLen) { Supertonic3TextChunker::packSentences("A. B.", maxLen, unused); }},
        LimitCase{"packCommas", 0, [](int maxLen) { Supertonic3TextChunker::packCommas("a, b", maxLen, unused); }},
        LimitCase{"packWords", 0, [](int maxLen) { Supertonic3TextChunker::packWords("word", maxLen, unused); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
