/*
 * Tests the steps that ready text for speech: normalising it (white space, quotes, capitals, a
 * final mark, a leading pad and the frames to run after end of speech), then cutting it into
 * sentences, clauses and word groups, and packing those into chunks under a token budget. Each
 * chunk is marked when it continues a sentence. The word and chunk tests share one small tokenizer
 * whose token counts are easy to work out by hand. Each parameterised suite names its cases, and
 * that name becomes the test name.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"

#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "Support/PocketTtsFiles.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace Synth = PocketTtsSynthesizer;
using Strings = std::vector<std::string>;
using Synth::TextChunk;

// Every listed word is one token, punctuation one token, anything else a letter at a time.
}  // namespace
}  // namespace sonalith

namespace sonalith::PocketTtsSynthesizer {
// Lets GoogleTest print a chunk as its text and mid-sentence flag when a comparison of chunk
// vectors fails.
void PrintTo(const TextChunk& chunk, std::ostream* out) { *out << "{\"" << chunk.text << "\", " << chunk.isMidSentence << "}"; }
}  // namespace sonalith::PocketTtsSynthesizer

namespace sonalith {
namespace {

const SentencePieceTokenizer& wordTokenizer() {
    static const SentencePieceTokenizer tokenizer = [] {
        std::vector<std::pair<std::string, float>> pieces{{"\u2581", -1}};
        for (const char* word : {"one", "two", "three", "four", "five", "six", "seven", "eight", "hello", "there", "and"}) {
            pieces.emplace_back(std::string("\u2581") + word, -1);
        }
        for (const char* mark : {".", ",", ";", ":", "!", "?"}) pieces.emplace_back(mark, -1);
        // Letters score -5, against -1 for the listed words and the lone marker, so a listed word
        // is one token while "xyzzy" costs six: the marker and five letters.
        for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(std::string(1, c), -5);
        const std::string bytes = testsupport::sentencePieceModelBytes(pieces);
        return SentencePieceTokenizer(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }();
    return tokenizer;
}

struct PreparedTextCase {
    const char* name;
    std::string text;
    bool isMidSentence;
    PocketTtsLanguage language;
    std::string normalized;
    int64_t framesAfterEos;
};

class PocketTtsNormalizeTest : public ::testing::TestWithParam<PreparedTextCase> {};

TEST_P(PocketTtsNormalizeTest, cleansCapitalisesAndPads) {
    const auto result = Synth::normalizeText(GetParam().text, GetParam().isMidSentence, GetParam().language);
    EXPECT_EQ(result.text, GetParam().normalized);
    EXPECT_EQ(result.framesAfterEos, GetParam().framesAfterEos);
}

const auto english = PocketTtsLanguage::english;
const auto french = PocketTtsLanguage::french24L;
// In these cases a short text that is not mid-sentence gets this eight-space pad in front and 3
// frames after end of speech, while five words get no pad and 1 frame. The mid-sentence case keeps
// its lower case and comma, with no pad and 1 frame.
const std::string pad(8, ' ');

// Trailing clause marks become one full stop, a final "!" stays, and curly quotes become straight
// ones. Guillemets do so only for French, "ß" upper-cases to the two letters "SS", and runs of
// white space, no-break space included, become one space.
INSTANTIATE_TEST_SUITE_P(
    Texts, PocketTtsNormalizeTest,
    ::testing::Values(
        PreparedTextCase{"empty", "", false, english, pad, 3},
        PreparedTextCase{"fourWords", "hello there my friend", false, english, pad + "Hello there my friend.", 3},
        PreparedTextCase{"fiveWords", "one two three four five", false, english, "One two three four five.", 1},
        PreparedTextCase{"trailingClauseMarks", "  wait,;: ", false, english, pad + "Wait.", 3},
        PreparedTextCase{"closingQuote", "she said \"hi\"", false, english, pad + "She said \"hi\".", 3},
        PreparedTextCase{"digitFirst", "3 apples!", false, english, pad + "3 apples!", 3},
        PreparedTextCase{"quoteFirst", "\u201chi\u201d", false, english, pad + "\"hi\".", 3},
        PreparedTextCase{"fullUpperCaseMapping", "\u00dfa b", false, english, pad + "SSa b.", 3},
        PreparedTextCase{"whiteSpaceRuns", "a\n\n b\tc", false, english, pad + "A b c.", 3},
        PreparedTextCase{"noBreakSpaceEnglish", "a\u00a0b", false, english, pad + "A b.", 3},
        PreparedTextCase{"midSentence", "and then some more,", true, english, "and then some more,", 1},
        PreparedTextCase{"curlySingleQuotes", "\u2018twas here", false, english, pad + "'twas here.", 3},
        PreparedTextCase{"guillemetsFrench", "\u00abbonjour\u00bb", false, french, pad + "\"bonjour\".", 3},
        PreparedTextCase{"guillemetsEnglish", "\u00abhi\u00bb", false, english, pad + "\u00abhi\u00bb.", 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
    const char* name;
    std::string text;
    PocketTtsLanguage language;
    Strings sentences;
};

class PocketTtsSentenceTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PocketTtsSentenceTest, endsSentencesOnlyWhereTheyEnd) {
    EXPECT_EQ(Synth::splitSentences(GetParam().text, GetParam().language), GetParam().sentences);
}

// Titles such as "Dr." in any letter case, single-letter initials and a point between digits do
// not end a sentence, and "p." and "no." are kept only in French. Each extra "!" or "." after an
// ending mark becomes a sentence of its own, and line breaks stay inside the sentence.
INSTANTIATE_TEST_SUITE_P(
    Texts, PocketTtsSentenceTest,
    ::testing::Values(
        SplitCase{"abbreviation", "Dr. Smith is here. He left.", english, {"Dr. Smith is here.", "He left."}},
        SplitCase{"abbreviationAnyCase", "DR. who", english, {"DR. who"}},
        SplitCase{"frenchAbbreviations", "Voir p. 5 et no. 6. Fin", french, {"Voir p. 5 et no. 6.", "Fin"}},
        SplitCase{"englishLowerP", "see p. five", english, {"see p.", "five"}},
        SplitCase{"initials", "J. R. Tolkien wrote. Yes", english, {"J. R. Tolkien wrote.", "Yes"}},
        SplitCase{"decimal", "It costs 3.50 today. 5 more", english, {"It costs 3.50 today.", "5 more"}},
        SplitCase{"questionThenBang", "Really?! No...", english, {"Really?", "!", "No.", ".", "."}},
        SplitCase{"lineBreaksStay", "Line one\nline two. Next", english, {"Line one\nline two.", "Next"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A comma between digits does not cut, and a mark at the very end stays on its clause. A comma
// with no digit before it still cuts, even when a digit follows.
TEST(PocketTtsClauseTest, cutsAtClauseMarksButNotInsideNumbers) {
    EXPECT_EQ(Synth::splitAtClauseBoundaries("1,000 apples, and pears; done: yes"),
              (Strings{"1,000 apples,", "and pears;", "done:", "yes"}));
    EXPECT_EQ(Synth::splitAtClauseBoundaries("end,"), Strings{"end,"});
    EXPECT_EQ(Synth::splitAtClauseBoundaries(",5"), (Strings{",", "5"}));
}

// The third argument is the token budget. Four words at three per group come out two and two, not
// three and one, and budget zero still keeps a single word. "xyzzy" costs six tokens, over the
// budget of two, and stands alone, with "one" after it.
TEST(PocketTtsWordSplitTest, groupsWordsAndNeverLeavesOneWordAlone) {
    const auto& tokenizer = wordTokenizer();
    EXPECT_EQ(Synth::splitAtWordBoundaries("one two three four five", tokenizer, 3), (Strings{"one two three", "four five"}));
    EXPECT_EQ(Synth::splitAtWordBoundaries("one two three four", tokenizer, 3), (Strings{"one two", "three four"}));
    EXPECT_EQ(Synth::splitAtWordBoundaries("one", tokenizer, 0), Strings{"one"});
    EXPECT_EQ(Synth::splitAtWordBoundaries("xyzzy one", tokenizer, 2), (Strings{"xyzzy", "one"}));
}

TEST(PocketTtsChunkTest, keepsShortTextsWholeAndCutsLongOnesBySentenceClauseAndWord) {
    const auto& tokenizer = wordTokenizer();
    // Text within budget is trimmed and returned whole as one chunk; empty text still gives one
    // empty chunk.
    EXPECT_EQ(Synth::chunkTextWithMetadata("  one. two?  ", tokenizer, 50, english), (std::vector<TextChunk>{{"one. two?", false}}));
    EXPECT_EQ(Synth::chunkTextWithMetadata("", tokenizer, 50, english), (std::vector<TextChunk>{{"", false}}));
    // Sentences that fit are merged back while the budget allows.
    EXPECT_EQ(Synth::chunkTextWithMetadata("one two. three four. five six.", tokenizer, 7, english),
              (std::vector<TextChunk>{{"one two. three four.", false}, {"five six.", false}}));
    // An oversized sentence is cut at its clauses; later pieces continue it, and pieces of
    // different kinds are never merged.
    EXPECT_EQ(Synth::chunkTextWithMetadata("one two, three four, five six. seven.", tokenizer, 5, english),
              (std::vector<TextChunk>{{"one two,", false}, {"three four,", true}, {"five six.", true}, {"seven.", false}}));
    // Worked: "one, two, three." costs six tokens (three words, three marks) against a budget of
    // five, so it is cut at clauses. "one," and "two," merge to four tokens, and adding "three."
    // would reach six, so it starts a continued chunk. "four." begins a new sentence and is not
    // merged into it.
    EXPECT_EQ(Synth::chunkTextWithMetadata("one, two, three. four.", tokenizer, 5, english),
              (std::vector<TextChunk>{{"one, two,", false}, {"three.", true}, {"four.", false}}));
    // A clause over the budget is cut at words, and the last word group gets a partner.
    EXPECT_EQ(Synth::chunkTextWithMetadata("one two three four five six seven eight.", tokenizer, 4, english),
              (std::vector<TextChunk>{{"one two three four", false}, {"five six", true}, {"seven eight.", true}}));
}

}  // namespace
}  // namespace sonalith
