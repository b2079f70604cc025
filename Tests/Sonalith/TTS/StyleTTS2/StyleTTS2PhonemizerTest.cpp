/*
 * Checks the text-to-phoneme front end. It covers the symbol table that turns phoneme strings into
 * ids, with unknown characters dropped, and the phonemizer itself. The phonemizer looks words up
 * in a lowercase lexicon and then in a case-sensitive letter table that spells short capitals. A
 * G2P model read from the home directory's cache handles what is left. The fixture points HOME at
 * a fresh temporary directory and clears CI, so only models a test writes there can be found.
 * Words are joined by spaces with punctuation as separate tokens, and input where nothing resolves
 * fails unless punctuation appeared.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"

#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Support/G2PModelSet.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace Cleaner = StyleTTS2TextCleaner;
using Table = StyleTTS2Phonemizer::Table;

// One encoding case: a test name, the input text, whether the pad id 0 goes first, and the
// expected ids.
struct IdCase {
    const char* name;
    std::string text;
    bool prependPad;
    std::vector<int32_t> ids;
};

class StyleTTS2TextCleanerTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(StyleTTS2TextCleanerTest, encodes) {
    // Each case in the table below is checked against Cleaner::encode.
    EXPECT_EQ(Cleaner::encode(GetParam().text, GetParam().prependPad), GetParam().ids);
}

// Cases: the empty string with the pad flag still gives {0}, and "$" itself is id 0. "(", "1",
// U+1D4A and ")" are not symbols and are dropped. The two-codepoint "'" plus U+0329 is one symbol
// (174), distinct from a lone apostrophe (175). "c" plus a combining cedilla encodes to the single
// id 78. A combining mark with no symbol takes its base "e" with it, leaving only x (66).
INSTANTIATE_TEST_SUITE_P(
    Cases, StyleTTS2TextCleanerTest,
    ::testing::Values(IdCase{"emptyWithPad", "", true, {0}}, IdCase{"padSymbol", "$", false, {0}},
                      IdCase{"letters", "ab", true, {0, 43, 44}}, IdCase{"capitalsAndPunctuation", "Z; ", false, {42, 1, 16}},
                      IdCase{"unknownsDropped", "(1\u1d4a)a", false, {43}},
                      IdCase{"apostropheWithVerticalLine", "'\u0329", false, {174}},
                      IdCase{"loneApostrophe", "'", false, {175}}, IdCase{"lastSymbol", "\u1d7b", false, {176}},
                      IdCase{"decomposedCedilla", "c\u0327", false, {78}},
                      IdCase{"markThatIsNoSymbolDropsItsCharacter", "e\u0303x", false, {66}},
                      IdCase{"ipa", "\u0251\u02c8\u2192\u201d", false, {69, 156, 171, 15}}),
    [](const auto& info) { return std::string(info.param.name); });

// The table has 177 symbols, ids 0 to 176. The dictionary has the same size, so no two symbols
// share a key.
TEST(StyleTTS2TextCleanerTableTest, holds177SymbolsAtTheirPositions) {
    EXPECT_EQ(Cleaner::vocabularySize(), 177);
    EXPECT_EQ(Cleaner::symbols()[17], "A");
    EXPECT_EQ(Cleaner::symbols()[174], "'\u0329");
    EXPECT_EQ(Cleaner::dictionary().size(), 177u);
}

// Phonemizers with their own G2P model read from a fresh home's synthesis cache.
class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    // Writes the English G2P set under the temporary HOME, at the cache path the phonemizer reads
    // models from.
    void withG2PModels() { testsupport::writeEnglishG2PSet(home_.path() / ".cache" / "sonalith" / "Models" / "kokoro"); }
    // The phonemizer keeps a pointer to g2p_, so it must not outlive this fixture.
    StyleTTS2Phonemizer phonemizer(Table lower, Table caseSensitive = {}) {
        return StyleTTS2Phonemizer(std::move(lower), std::move(caseSensitive), &g2p_);
    }
    // Entries use the shorthand capitals that expandMisakiShorthand expands, so "O" in hello comes
    // out as "o" plus U+028A.
    static Table lexicon() {
        return {{"hello", {"h", "\u0259", "l", "\u02c8", "O"}}, {"world", {"w", "\u02c8", "\u025c", "\u02d0", "l", "d"}},
                {"two", {"t", "\u02c8", "u"}}, {"ai", {"\u02c8", "a"}}, {"nasa", {"n", "\u02c8", "\u00e6", "s", "\u0259"}}};
    }
    // Letter names for the case-sensitive table, enough to spell AI and NASA but not X.
    static Table letters() {
        return {{"A", {"\u02c8", "A"}}, {"I", {"\u02c8", "I"}}, {"N", {"\u02c8", "\u025b", "n"}}, {"S", {"\u02c8", "\u025b", "s"}}};
    }

    testsupport::TemporaryDirectory home_;
    testsupport::ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnvironment ciVariable_{"CI", nullptr};
    G2PModel g2p_;
};

TEST_F(StyleTTS2PhonemizerTest, wordsAndPunctuationJoinBySpaces) {
    const StyleTTS2Phonemizer words = phonemizer(lexicon());
    // Punctuation becomes its own space-separated token, and lookup ignores case ("HeLLo" finds
    // hello).
    EXPECT_EQ(words.phonemize("Hello, world!"), "h\u0259l\u02c8o\u028a , w\u02c8\u025c\u02d0ld !");
    EXPECT_EQ(words.phonemize("HeLLo"), "h\u0259l\u02c8o\u028a");
    // "2" is spelled as "two" before lookup and then resolves through the lexicon.
    EXPECT_EQ(words.phonemize("hello 2"), "h\u0259l\u02c8o\u028a t\u02c8u");  // numbers are spelled first
    EXPECT_EQ(words.phonemize(" \n "), "");
    // Id 0 is the pad, then one id per phoneme character of "həlˈoʊ", with ˈ at 156 as in the
    // cleaner table.
    EXPECT_THAT(words.encode("hello"), ElementsAre(0, 50, 83, 54, 156, 57, 135));
}

TEST_F(StyleTTS2PhonemizerTest, initialismsAreSpelledAsLetterNames) {
    // An all-capital word is spelled letter by letter from the case-sensitive table and the names
    // are joined by spaces, even though the lexicon has "ai".
    EXPECT_EQ(phonemizer(lexicon(), letters()).phonemize("AI"), "\u02c8e\u026a \u02c8a\u026a");
    const StyleTTS2Phonemizer withoutLetters = phonemizer(lexicon());
    std::string phonemes;
    // Without letter entries, the override cannot spell AI, so it logs a notice and the lexicon's
    // "ai" entry is used.
    const auto lines = testing::logLinesDuring("StyleTTS2Phonemizer", [&] { phonemes = withoutLetters.phonemize("AI"); });
    EXPECT_EQ(phonemes, "\u02c8a");
    EXPECT_THAT(lines, Contains("NOTICE Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                                "falling back to the bundled pronunciation"));
}

TEST_F(StyleTTS2PhonemizerTest, shortCapitalsTheLexiconLacksAreSpelled) {
    // A lexicon entry wins over spelling, and spelling is used only when the lexicon lacks the
    // word.
    EXPECT_EQ(phonemizer(lexicon(), letters()).phonemize("NASA"), "n\u02c8\u00e6s\u0259");
    EXPECT_EQ(phonemizer({}, letters()).phonemize("NASA"), "\u02c8\u025bn \u02c8e\u026a \u02c8\u025bs \u02c8e\u026a");
}

TEST_F(StyleTTS2PhonemizerTest, unknownWordsGoToTheG2PModel) {
    withG2PModels();
    // "cozy" is missing from the lexicon, so the G2P model written by withG2PModels supplies it.
    EXPECT_EQ(phonemizer(lexicon()).phonemize("hello cozy"), "h\u0259l\u02c8o\u028a kozj");
    // Capitals the letter table cannot spell, six capitals, or mixed case: the model (which reads
    // capitals as unknown graphemes here, so they pass as they are).
    std::string phonemes;
    // NAXA cannot be spelled because X has no letter entry; six capitals and mixed case also skip
    // spelling. Log lines are captured so they do not reach the test output.
    testing::logLinesDuring("StyleTTS2Phonemizer", [&] { phonemes = phonemizer({}, letters()).phonemize("NAXA ABCDEF Cab"); });
    EXPECT_EQ(phonemes, "NAXA ABCDEF ab");
}

TEST_F(StyleTTS2PhonemizerTest, wordsNothingResolvesFailUnlessPunctuationCame) {
    const StyleTTS2Phonemizer nothing = phonemizer({});
    // No lexicon, no letters and no G2P models written, so none of these words can resolve.
    const std::string text = "zorp blick quux frobnicate wibble wobble florp";
    testing::logLinesDuring("StyleTTS2Phonemizer", [&] {
        // The error message quotes only the first six words; "florp" is not in it.
        EXPECT_THAT([&] { nothing.phonemize(text); },
                    ThrowsMessage<StyleTTS2Error>(StrEq("StyleTTS2 phonemization failed: no words resolved by lexicon or "
                                                        "G2P (input='zorp blick quux frobnicate wibble wobble')")));
        // With punctuation present, the unresolved words pass through as they are instead of
        // throwing.
        EXPECT_EQ(nothing.phonemize("zorp, blick"), "zorp , blick");
    });
}

TEST(StyleTTS2PhonemizerWordsTest, splitsWordsAndLoneCharacters) {
    // Apostrophes and hyphens stay inside a word, while commas and brackets each become a token of
    // their own.
    EXPECT_THAT(StyleTTS2Phonemizer::splitWords("don't stop-start, (ok)"),
                ElementsAre("don't", "stop-start", ",", "(", "ok", ")"));
    // A, O, I, Y and W each expand to their two-character phoneme; other letters such as x are
    // left unchanged.
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYWx"), "e\u026ao\u028aa\u026a\u0254\u026aa\u028ax");
}

}  // namespace
}  // namespace sonalith
