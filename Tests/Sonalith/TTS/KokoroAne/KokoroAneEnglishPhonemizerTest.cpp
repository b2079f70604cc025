/*
 * Exercises KokoroAneEnglishPhonemizer, which splits text into words and marks. It resolves each
 * word from a custom lexicon, letter-by-letter spellings for capitals or a lowercase lexicon,
 * handing words none of these cover to a caller-supplied fallback. Marks in the punctuation set
 * attach to the word before them or stand alone at the start, and other marks are dropped. A
 * fallback returning nothing skips the word with a warning, and one that throws is logged and
 * rethrown.
 */
#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"

#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Phonemizer = KokoroAneEnglishPhonemizer;

// Lowercase lexicon keyed by normalized words. silent maps to no tokens, which the phonemizer
// treats as a miss.
Phonemizer::Table lowerTable() {
    return {{"hello", {"h", "ə", "l", "ˈ", "o", "ʊ"}}, {"world", {"w", "ˈ", "ɜ", "ː", "l", "d"}},
            {"us", {"ʌ", "s"}}, {"kokoro", {"k", "ˈ", "o", "k", "ə", "ɹ", "o"}}, {"silent", {}},
            {"'twas", {"t", "w", "ʌ", "z"}}, {"wellknown", {"w", "ɛ", "l", "n", "o", "n"}}};
}

// Per-letter entries used to spell capitals. US is a whole-word entry, and Q has no tokens, so any
// word needing Q cannot be spelled.
Phonemizer::Table letterTable() {
    return {{"U", {"j", "ˈ", "u"}}, {"S", {"ˈ", "ɛ", "s"}}, {"N", {"ˈ", "ɛ", "n"}}, {"A", {"ˈ", "e", "ɪ"}},
            {"US", {"ʊ", "s"}}, {"Q", {}}};
}

// The default punctuation holds only comma, exclamation mark and double quote. Several cases rely
// on ; and ? being absent.
Phonemizer make(std::unordered_set<std::string> punctuation = {",", "!", "\""}, Phonemizer::Lexicon custom = {}) {
    return Phonemizer(lowerTable(), letterTable(), std::move(custom), std::move(punctuation));
}

// The fallback echoes the key it was given as one token per letter, and records it.
struct EchoFallback {
    std::vector<std::string> keys;
    Phonemizer::Fallback function() {
        // Returns the key wrapped in angle brackets as a single token, so the output shows which
        // words reached the fallback and in what form.
        return [this](const std::string& key) -> std::optional<std::vector<std::string>> {
            keys.push_back(key);
            return std::vector<std::string>{"<" + key + ">"};
        };
    }
};

struct PhonemizeCase {
    const char* name;
    std::string text;
    std::string phonemes;
    std::vector<std::string> fallbackKeys;
};

class KokoroAneEnglishPhonemizerTest : public ::testing::TestWithParam<PhonemizeCase> {};

TEST_P(KokoroAneEnglishPhonemizerTest, resolvesWordsInOrder) {
    EchoFallback fallback;
    std::string phonemes;
    testing::captureStandardStreams([&] { phonemes = make().phonemize(GetParam().text, fallback.function()); });
    EXPECT_EQ(phonemes, GetParam().phonemes);
    EXPECT_EQ(fallback.keys, GetParam().fallbackKeys);
}

// Tokens within a word join with no space and words join with one space, with a kept mark glued
// directly after its word. Up to five capitals spell as letter names, while six capitals, or
// capitals with an unnamed letter, go to the fallback lowercased. Keys drop hyphens but keep a
// leading apostrophe.
INSTANTIATE_TEST_SUITE_P(
    Texts, KokoroAneEnglishPhonemizerTest,
    ::testing::Values(
        PhonemizeCase{"punctuationGluedToTheWordBefore", "Hello, world!", "həlˈoʊ, wˈɜːld!", {}},
        PhonemizeCase{"leadingMarkStandsAlone", "\"hello", "\" həlˈoʊ", {}},
        PhonemizeCase{"marksTheVocabularyLacksVanish", "hello; world?", "həlˈoʊ wˈɜːld", {}},
        PhonemizeCase{"letterNameOverrideBeatsTheLexicon", "US us", "jˈu ˈɛs ʌs", {}},
        PhonemizeCase{"capitalsSpelledOut", "NASA", "ˈɛn ˈeɪ ˈɛs ˈeɪ", {}},
        PhonemizeCase{"sixCapitalsGoToTheFallback", "NASASS", "<nasass>", {"nasass"}},
        PhonemizeCase{"aLetterWithoutNameGoesToTheFallback", "NQ", "<nq>", {"nq"}},
        PhonemizeCase{"emptyEntryIsAMiss", "silent", "<silent>", {"silent"}},
        PhonemizeCase{"leadingApostropheWord", "'Twas", "twʌz", {}},
        PhonemizeCase{"hyphenatedKey", "well-known", "wɛlnon", {}},
        PhonemizeCase{"singleLettersAreWords", "x", "<x>", {"x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KokoroAneEnglishPhonemizerSplitTest, splitsAtWhiteSpaceAndMarks) {
    using P = Phonemizer;
    // Apostrophes inside a word, as in don't and o'clock, stay put, and a trailing one splits off.
    // The curly apostrophe splits in the case shown. Hyphens stay inside a word, commas split even
    // without spaces, and whitespace alone gives no words.
    EXPECT_THAT(P::splitWords("rock 'n' roll"), ElementsAre("rock", "'", "n", "'", "roll"));
    EXPECT_THAT(P::splitWords("'Twas don't"), ElementsAre("'Twas", "don't"));
    EXPECT_THAT(P::splitWords("don\u2019t"), ElementsAre("don", "\u2019", "t"));
    EXPECT_THAT(P::splitWords("dogs' o'clock"), ElementsAre("dogs", "'", "o'clock"));
    EXPECT_THAT(P::splitWords("state-of-the-art,ok"), ElementsAre("state-of-the-art", ",", "ok"));
    EXPECT_THAT(P::splitWords("  \n "), ElementsAreArray(std::vector<std::string>{}));
    // Keys are lowercased with hyphens and marks removed, except an apostrophe; digits and
    // non-ASCII letters remain.
    EXPECT_EQ(P::normalizeKey("State-of-the-Art!"), "stateoftheart");
    EXPECT_EQ(P::normalizeKey("'Twas"), "'twas");
    EXPECT_EQ(P::normalizeKey("Caf\u00e9s2"), "caf\u00e9s2");
}

TEST(KokoroAneEnglishPhonemizerRulesTest, customLexiconWinsAndEmptyPunctuationDropsMarks) {
    EchoFallback fallback;
    const Phonemizer custom = make({}, {{"Kokoro", "kəkˈɔɹoʊ"}});
    // The custom entry supplies one ready-made string for its word. With an empty punctuation set,
    // the comma and exclamation mark vanish.
    EXPECT_EQ(custom.phonemize("Kokoro, world!", fallback.function()), "kəkˈɔɹoʊ wˈɜːld");
}

TEST(KokoroAneEnglishPhonemizerRulesTest, failuresAndEmptyResults) {
    const Phonemizer phonemizer = make();
    const Phonemizer::Fallback nothing = [](const std::string&) { return std::optional<std::vector<std::string>>(); };
    const Phonemizer::Fallback failing = [](const std::string&) -> std::optional<std::vector<std::string>> {
        throw std::runtime_error("decoder gone");
    };
    // Whitespace-only text fails before any lookup.
    EXPECT_THAT([&] { phonemizer.phonemize(" \n\t", nothing); },
                ThrowsMessage<KokoroAneError>(StrEq("KokoroAne input processing failed: (empty input)")));
    std::vector<std::string> lines;
    lines = testing::logLinesDuring("KokoroAneEnglishPhonemizer", [&] {
        // The miss is skipped with a warning, and because nothing is left the error quotes the
        // trimmed input.
        EXPECT_THAT([&] { phonemizer.phonemize(" zzz ; ", nothing); },
                    ThrowsMessage<KokoroAneError>(
                        StrEq("KokoroAne input processing failed: produced no phonemes for input 'zzz ;'")));
    });
    EXPECT_THAT(lines, ElementsAre("WARN G2P returned nil for word 'zzz' \u2014 skipping"));
    lines = testing::logLinesDuring("KokoroAneEnglishPhonemizer", [&] {
        // The throwing fallback is logged with the lowercased key, and its own exception escapes
        // unchanged even though hello had already resolved.
        EXPECT_THAT([&] { phonemizer.phonemize("hello Zork", failing); },
                    ThrowsMessage<std::runtime_error>(StrEq("decoder gone")));
    });
    EXPECT_THAT(lines, ElementsAre("WARN G2P failed on word 'zork': decoder gone"));
}

TEST(KokoroAneEnglishPhonemizerRulesTest, anUnspellableOverrideFallsBackToTheLexicon) {
    // Only an AI override exists, with no per-letter entries. Spelling it letter by letter fails,
    // so its own tokens are used after a warning.
    const Phonemizer phonemizer(lowerTable(), {{"AI", {"ˈ", "a", "ɪ"}}}, {}, {});
    std::string phonemes;
    const auto lines = testing::logLinesDuring("KokoroAneEnglishPhonemizer", [&] {
        phonemes = phonemizer.phonemize("AI", [](const std::string&) { return std::optional<std::vector<std::string>>(); });
    });
    EXPECT_EQ(phonemes, "ˈaɪ");
    EXPECT_THAT(lines, ElementsAre("WARN Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                                   "falling back to the bundled pronunciation"));
}

}  // namespace
}  // namespace sonalith
