/*
 * Tests the building blocks of VocabularyRescorer: joining token timings into words, the adaptive
 * weight, the once-read default configuration, creation with its tokenizer and BK-tree switch,
 * text normalisation and string similarity, the normal forms of terms, and the capital and
 * word-boundary helpers. Normal forms are checked against a straightforward reference walk over
 * several vocabularies. A 60,000-term vocabulary checks that computing every term's forms stays
 * within test time. Most tests build the fixtures' tiny rescorer through the local `rescorer`
 * wrapper.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "RescorerFixtures.hpp"
#include "Support/CtcModelSet.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Timing = VocabularyRescorer::WordTiming;
using Form = VocabularyRescorer::NormalizedForm;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Shorthand over the fixtures' tiny rescorer with no configuration argument; only the terms and
// the BK-tree switch vary.
VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool useBKTree = false) {
    return rescorerfixtures::tinyRescorer(std::move(terms), useBKTree);
}

TEST(VocabularyRescorerTest, wordTimingsFromTokenTimings) {
    const VocabularyRescorer r = rescorer({});
    // "<blank>", "<pad>" and the empty token neither add text nor end the word, so "▁Hel" and "lo"
    // join into "Hello" from 0.00 to 0.16 s, with the marker stripped. "▁world" starts a new word.
    const auto words = r.buildWordTimings({{"\u2581Hel", 1, 0.00, 0.08, 1}, {"<blank>", 2, 0.08, 0.08, 1},
                                           {"<pad>", 3, 0.08, 0.08, 1}, {"lo", 4, 0.08, 0.16, 1},
                                           {"", 5, 0.16, 0.2, 1}, {"\u2581world", 6, 0.24, 0.40, 1}});
    EXPECT_THAT(words, ElementsAre(Timing{"Hello", 0.00, 0.16}, Timing{"world", 0.24, 0.40}));
    // A first token without a marker starts a word; a space starts one like the marker does.
    EXPECT_THAT(r.buildWordTimings({{"ab", 1, 0.1, 0.2, 1}, {" cd", 2, 0.3, 0.4, 1}, {"e", 3, 0.4, 0.5, 1}}),
                ElementsAre(Timing{"ab", 0.1, 0.2}, Timing{"cde", 0.3, 0.5}));
    // A lone marker ends the word; the next word starts at the following token.
    EXPECT_THAT(r.buildWordTimings({{"\u2581a", 1, 0.0, 0.1, 1}, {"\u2581", 2, 0.1, 0.2, 1}, {"b", 3, 0.3, 0.4, 1}}),
                ElementsAre(Timing{"a", 0.0, 0.1}, Timing{"b", 0.3, 0.4}));
    // No tokens give no words.
    EXPECT_TRUE(r.buildWordTimings({}).empty());
}

TEST(VocabularyRescorerTest, adaptiveWeight) {
    const VocabularyRescorer::Config defaults;
    EXPECT_FLOAT_EQ(defaults.adaptiveCbw(3.0f, 1), 3.0f);   // pivot 1 tapers nothing
    EXPECT_FLOAT_EQ(defaults.adaptiveCbw(3.0f, 3), 3.0f);
    EXPECT_FLOAT_EQ(defaults.adaptiveCbw(3.0f, 6), 3.0f * 1.3f);
    EXPECT_FLOAT_EQ(defaults.adaptiveCbw(3.0f, 12), 3.0f * 1.6f);
    const VocabularyRescorer::Config tapered{.shortTermCbwTaperPivot = 3};
    EXPECT_FLOAT_EQ(tapered.adaptiveCbw(9.0f, 1), 1.0f);
    EXPECT_FLOAT_EQ(tapered.adaptiveCbw(9.0f, 2), 4.0f);
    EXPECT_FLOAT_EQ(tapered.adaptiveCbw(9.0f, 0), 1.0f);  // n = 0 counts as 1
    EXPECT_FLOAT_EQ(tapered.adaptiveCbw(9.0f, 3), 9.0f);
    // With adaptive thresholds off, every n returns the base weight, despite the pivot.
    const VocabularyRescorer::Config off{.useAdaptiveThresholds = false, .shortTermCbwTaperPivot = 3};
    EXPECT_FLOAT_EQ(off.adaptiveCbw(9.0f, 1), 9.0f);
    EXPECT_FLOAT_EQ(off.adaptiveCbw(9.0f, 12), 9.0f);
}

// After the first call, setting SONA_SPOTTER_RESCUE to the opposite value changes neither the flag
// nor the address of the returned object.
TEST(VocabularyRescorerTest, defaultConfigIsReadOnce) {
    const VocabularyRescorer::Config& first = VocabularyRescorer::Config::defaultConfig();
    const bool enabled = first.spotterRescueEnabled;
    const testsupport::ScopedEnvironment environment("SONA_SPOTTER_RESCUE", enabled ? "off" : "on");
    EXPECT_EQ(VocabularyRescorer::Config::defaultConfig().spotterRescueEnabled, enabled);
    EXPECT_EQ(&VocabularyRescorer::Config::defaultConfig(), &first);
}

// While tokenizer.json is missing, create throws CtcTokenizerError naming the folder. Once the
// file is written, it loads the tokenizer, with no BK-tree and a maximum distance of 3. The
// fixture rescorer with the switch on builds a tree holding its one term.
TEST(VocabularyRescorerTest, createLoadsTheTokenizerAndTheSwitchDecidesTheTree) {
    testsupport::TemporaryDirectory folder;
    const CtcKeywordSpotter spotter(CtcModels{}, 42);
    EXPECT_THAT([&] { VocabularyRescorer::create(spotter, {}, {}, folder.path()); },
                ThrowsMessage<CtcTokenizerError>(StrEq("tokenizer.json not found at " + folder.path().string())));
    std::ofstream(folder.path() / "tokenizer.json") << testsupport::ctcTokenizerText();
    const VocabularyRescorer created = VocabularyRescorer::create(spotter, {}, {}, folder.path());
    EXPECT_FALSE(created.useBKTree());
    EXPECT_FALSE(created.bkTree());
    EXPECT_EQ(created.bkTreeMaxDistance(), 3);
    EXPECT_THAT(created.ctcTokenizer()->encode("Kubernetes"), ElementsAre(28, 29, 30, 31));
    const VocabularyRescorer withTree = rescorer({CustomVocabularyTerm("Kubernetes")}, true);
    ASSERT_TRUE(withTree.bkTree());
    EXPECT_EQ(withTree.bkTree()->count(), 1);
}

// One normalisation case: the input text and its expected result; `name` becomes the test name's
// suffix.
struct NormalCase {
    const char* name;
    std::string text;
    std::string normalized;
};

class NormalizeForSimilarityTest : public ::testing::TestWithParam<NormalCase> {};

TEST_P(NormalizeForSimilarityTest, keepsWordsAndOneSpaceBetween) {
    EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(GetParam().text), GetParam().normalized);
}

// Letters, accented ones too, are lower-cased. Apostrophes and inner hyphens stay, while other
// punctuation is dropped and joins its neighbours. Tabs and line breaks become one space, runs of
// spaces collapse, and the ends are trimmed. A no-break space is dropped like punctuation, so "New
// York" joins into one word.
INSTANTIATE_TEST_SUITE_P(
    Texts, NormalizeForSimilarityTest,
    ::testing::Values(NormalCase{"punctuationAndRuns", "  Dr. O'Neil-Smith,  Jr.  ", "dr o'neil-smith jr"},
                      NormalCase{"abbreviation", "e.g.", "eg"}, NormalCase{"commaJoins", "hello,world", "helloworld"},
                      NormalCase{"tab", "a\tb", "a b"}, NormalCase{"lineFeed", "a\nb", "a b"},
                      NormalCase{"crlf", "a\r\nb", "a b"}, NormalCase{"noBreakSpaceJoins", "New\u00a0York", "newyork"},
                      NormalCase{"accents", "Café", "café"}, NormalCase{"digits", "R2-D2", "r2-d2"},
                      NormalCase{"empty", "", ""}, NormalCase{"punctuationOnly", "?!.", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Similarity is 1 minus the edit distance over the longer length, after case folding.
// "flaw"/"lawn" are 2 edits of 4, giving 0.5, and "KUBE"/"cube" are 1 of 4, giving 0.75. A text
// against an empty one scores 0; two empty texts score 1.
TEST(VocabularyRescorerTest, stringSimilarity) {
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("abc", ""), 0.0f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("Hello", "hello"), 1.0f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("flaw", "lawn"), 0.5f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("caf\u00e9", "cafe\u0301"), 1.0f);
    // Plain ASCII and Unicode texts agree: carriage return plus line feed is one character, a
    // combining mark joins its letter.
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("a\r\nb", "a\nb"), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("KUBE", "cube"), 0.75f);
    // The combining mark joins its "e", so both texts count 4 characters, one of which differs,
    // giving 0.75.
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("cafe", "cafe\u0301"), 0.75f);
    // Here the no-break space is compared as a character, unlike in normalizeForSimilarity: one of
    // 7 differs, giving 6/7.
    EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity("cube er", "CUBE\u00a0ER"), 6.0f / 7.0f);
}

// The forms are the term's text, then the aliases of every vocabulary term with the same
// lower-cased text, each normalised and paired with its word count. "ACME" and "acme" merge into
// one form, "acme inc" comes from sameText, and "?!" adds nothing to the sorted, distinct
// vocabulary set.
TEST(VocabularyRescorerTest, normalFormsOfTheVocabularyAndOfOneTerm) {
    const CustomVocabularyTerm acme("Acme Corp.", std::nullopt, std::vector<std::string>{"ACME", "acme"});
    const CustomVocabularyTerm sameText("acme corp.", std::nullopt, std::vector<std::string>{"A.C.M.E. Inc"});
    const VocabularyRescorer r = rescorer({acme, sameText, CustomVocabularyTerm("?!")});
    EXPECT_THAT(r.buildNormalizedForms(acme), ElementsAre(Form{"acme corp", 2}, Form{"acme", 1}, Form{"acme inc", 2}));
    EXPECT_THAT(r.buildVocabularyNormalizedSet(), ElementsAre("acme", "acme corp", "acme inc"));
    const VocabularyRescorer alone = rescorer({acme});
    // Without sameText in the vocabulary, "acme inc" is absent.
    EXPECT_THAT(alone.buildNormalizedForms(acme), ElementsAre(Form{"acme corp", 2}, Form{"acme", 1}));
}

// A term's normal forms as first written: the whole vocabulary walked for the terms with its
// lower-case text, once per term. Its results are the contract; its time grows with the square
// of the vocabulary.
std::vector<Form> formsWalkingTheVocabulary(const VocabularyRescorer& r, const CustomVocabularyTerm& term) {
    // The term's own text leads, so it is the first form whenever it normalises to something.
    std::vector<std::string> candidates{term.text()};
    for (const CustomVocabularyTerm& other : r.vocabulary().terms) {
        // When the term itself is in the vocabulary, this adds its aliases, and the line after the
        // loop adds them again; the `seen` check drops the repeat.
        if (other.textLowercased() == term.textLowercased() && other.aliases()) {
            candidates.insert(candidates.end(), other.aliases()->begin(), other.aliases()->end());
        }
    }
    if (term.aliases()) candidates.insert(candidates.end(), term.aliases()->begin(), term.aliases()->end());
    std::vector<Form> forms;
    for (const std::string& candidate : candidates) {
        const std::string normalized = VocabularyRescorer::normalizeForSimilarity(candidate);
        const bool seen = std::any_of(forms.begin(), forms.end(), [&](const Form& form) { return form.normalized == normalized; });
        // An empty form, such as punctuation only, or one already kept is skipped, so the first
        // occurrence fixes the order.
        if (normalized.empty() || seen) continue;
        int64_t words = 0;
        // Counts the non-space characters that start the text or follow a space, so "acme corp"
        // gives 2.
        for (size_t i = 0; i < normalized.size(); ++i) words += normalized[i] != ' ' && (i == 0 || normalized[i - 1] == ' ');
        forms.push_back({normalized, words});
    }
    return forms;
}

// A vocabulary and one term outside it, which must still pick up the aliases of vocabulary terms
// with the same text.
struct FormsCase {
    const char* name;
    std::vector<CustomVocabularyTerm> vocabulary;
    CustomVocabularyTerm outsider;  // a term that is not in the vocabulary
};

class VocabularyNormalFormsTest : public ::testing::TestWithParam<FormsCase> {};

// Compares the rescorer's forms with the reference walk for every vocabulary term and for the
// outsider.
TEST_P(VocabularyNormalFormsTest, takeTheAliasesOfEveryTermWithTheSameText) {
    const VocabularyRescorer r = rescorer(GetParam().vocabulary);
    for (const CustomVocabularyTerm& term : GetParam().vocabulary) {
        EXPECT_EQ(r.buildNormalizedForms(term), formsWalkingTheVocabulary(r, term)) << term.text();
    }
    EXPECT_EQ(r.buildNormalizedForms(GetParam().outsider), formsWalkingTheVocabulary(r, GetParam().outsider));
}

using Aliases = std::vector<std::string>;

// The cases cover an empty vocabulary, texts differing only in case (accented capitals included),
// aliases that normalise alike or to nothing, and repeated terms beside unrelated ones.
INSTANTIATE_TEST_SUITE_P(
    Vocabularies, VocabularyNormalFormsTest,
    ::testing::Values(
        FormsCase{"empty", {}, CustomVocabularyTerm("Acme", std::nullopt, Aliases{"acme", "ACME co"})},
        FormsCase{"sameTextInOtherCases",
                  {CustomVocabularyTerm("\u00c9cole", std::nullopt, Aliases{"ecole"}), CustomVocabularyTerm("\u00e9cole"),
                   CustomVocabularyTerm("\u00c9COLE", std::nullopt, Aliases{"\u00e9cole normale", "ecole"})},
                  CustomVocabularyTerm("\u00e9cole", std::nullopt, Aliases{"school"})},
        FormsCase{"aliasesThatNormaliseAlikeOrToNothing",
                  {CustomVocabularyTerm("Kube", std::nullopt, Aliases{"?!", "kube", "KUBE", "cube-er"}),
                   CustomVocabularyTerm("kube", std::nullopt, Aliases{}),
                   CustomVocabularyTerm("kube", std::nullopt, Aliases{"Cube  Er", "cube-er", "cube er"})},
                  CustomVocabularyTerm("KUBE", std::nullopt, Aliases{"kube", "new one"})},
        FormsCase{"repeatedTermsAndOthers",
                  {CustomVocabularyTerm("a b"), CustomVocabularyTerm("A B", std::nullopt, Aliases{"ab"}),
                   CustomVocabularyTerm("x", std::nullopt, Aliases{"y"}), CustomVocabularyTerm("a b", std::nullopt, Aliases{"ab"})},
                  CustomVocabularyTerm("x")}),
    [](const auto& info) { return std::string(info.param.name); });

// Once per term over the whole vocabulary, as the term-centric pass asks: a walk of the
// vocabulary for each term took 97 s at 100,000 terms. A regression shows as a hang here
// (the time is measured in bench/).
TEST(VocabularyRescorerTest, normalFormsOfEveryTermOfALargeVocabulary) {
    // Aliases repeat every 30,000 terms, so two terms share each alias, but no two share a text.
    // Each term therefore has exactly its text and its alias as forms, 120,000 in all.
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 60000; ++i) {
        terms.emplace_back("Term " + std::to_string(i), std::nullopt, Aliases{"alias " + std::to_string(i % 30000)});
    }
    const VocabularyRescorer r = rescorer(terms);
    size_t forms = 0;
    for (const CustomVocabularyTerm& term : r.vocabulary().terms) forms += r.buildNormalizedForms(term).size();
    EXPECT_EQ(forms, 120000u);
    // Term 40000 takes alias 40000 mod 30000 = 10000.
    EXPECT_THAT(r.buildNormalizedForms(terms[40000]), ElementsAre(Form{"term 40000", 2}, Form{"alias 10000", 2}));
}

// The replacement's first letter is upper-cased only when the original starts with a capital. The
// rest stays as is, so "eBay" becomes "EBay"; a leading digit is unchanged, and "ß" upper-cases to
// "SS". A word boundary is a leading space or "▁", and stripping removes that one prefix.
TEST(VocabularyRescorerTest, capitalCarryOverAndWordBoundaries) {
    const VocabularyRescorer r = rescorer({});
    EXPECT_EQ(r.preserveCapitalization("Hello", "world"), "World");
    EXPECT_EQ(r.preserveCapitalization("Hello", "eBay"), "EBay");
    EXPECT_EQ(r.preserveCapitalization("hello", "world"), "world");
    EXPECT_EQ(r.preserveCapitalization("Hello", "42nd"), "42nd");
    EXPECT_EQ(r.preserveCapitalization("", "world"), "world");
    EXPECT_EQ(r.preserveCapitalization("Über", "straße"), "Straße");
    EXPECT_EQ(r.preserveCapitalization("Hello", "ßtraße"), "SStraße");  // full upper-casing may lengthen
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_TRUE(isWordBoundary(" a"));
    EXPECT_TRUE(isWordBoundary("\u2581a"));
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581"), "");
    EXPECT_EQ(stripWordBoundaryPrefix(" a"), "a");
    EXPECT_EQ(stripWordBoundaryPrefix("ab"), "ab");
}

}  // namespace
}  // namespace sonalith
