/*
 * Tests how CustomVocabularyContext reads vocabulary files, and how each term is cleaned,
 * constructed and serialised. A file goes through format detection on its first non-blank byte,
 * then through either the JSON reader or the plain-text reader. Every term text and alias passes
 * through sanitizeVocabularyTerm, and the result is a context holding the terms and the matching
 * thresholds. JSON loading writes the sanitizer's warnings to standard error, while plain-text
 * loading cleans silently. The file also checks the config's JSON round trip and the clamping done
 * when a term is constructed.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTermSanitizer.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/StandardStreamCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Aliases = std::optional<std::vector<std::string>>;

// Every file is written into one temporary directory per test. Writing the same name again
// overwrites the earlier content.
class VocabularyFileTest : public ::testing::Test {
protected:
    fs::path write(const std::string& content, const std::string& name = "vocabulary.txt") {
        const fs::path path = directory_.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Loads JSON and returns the context with everything written to standard error meanwhile.
    std::pair<CustomVocabularyContext, std::string> loadJson(const std::string& content) {
        const fs::path path = write(content, "vocabulary.json");
        CustomVocabularyContext context;
        // load is static and returns by value, so the context is assigned inside the capture
        // lambda and returned together with the captured error text.
        const auto streams = testing::captureStandardStreams([&] { context = CustomVocabularyContext::load(path); });
        return {context, streams.standardError};
    }

    // Collects the term texts in order, so whole lists can be compared with ElementsAre.
    std::vector<std::string> texts(const CustomVocabularyContext& context) {
        std::vector<std::string> result;
        for (const CustomVocabularyTerm& term : context.terms) result.push_back(term.text());
        return result;
    }

    testsupport::TemporaryDirectory directory_;
};

// `name` becomes the parameterised test's name, so it must be unique and usable as a test-name
// identifier.
struct SanitizeCase {
    const char* name;
    std::string text;
    std::string sanitized;
    std::vector<std::string> warnings;
};

class VocabularyTermSanitizerTest : public ::testing::TestWithParam<SanitizeCase> {};

// The warnings are compared as an ordered vector, so both their order and their count matter.
TEST_P(VocabularyTermSanitizerTest, cleansAndWarnsInOrder) {
    const SanitizedVocabularyTerm result = sanitizeVocabularyTerm(GetParam().text);
    EXPECT_EQ(result.sanitized, GetParam().sanitized);
    EXPECT_EQ(result.warnings, GetParam().warnings);
}

// Digits trigger two warnings, while hyphens and apostrophes trigger none. A tab is removed
// without a space, joining "Foo" and "Bar". A term made only of spaces is kept as it is. U+2028
// counts as unusual, not as a control.
INSTANTIATE_TEST_SUITE_P(
    Terms, VocabularyTermSanitizerTest,
    ::testing::Values(
        SanitizeCase{"plain", "Kubernetes", "Kubernetes", {}},
        SanitizeCase{"apostropheAndHyphen", "O'Brien Jean-Luc", "O'Brien Jean-Luc", {}},
        SanitizeCase{"diacritics", "Café", "Café", {"contains diacritics - consider adding ASCII alias"}},
        SanitizeCase{"decomposedDiacritics", "Cafe\u0301", "Cafe\u0301",
                     {"contains diacritics - consider adding ASCII alias"}},
        SanitizeCase{"digits", "R2-D2", "R2-D2", {"contains numbers", "contains unusual characters"}},
        SanitizeCase{"punctuation", "C++", "C++", {"contains unusual characters"}},
        SanitizeCase{"tabJoins", "Foo\tBar", "FooBar", {"contains control characters"}},
        SanitizeCase{"controlsOnly", "\t\n", "", {"contains control characters"}},
        SanitizeCase{"spacesKept", "   ", "   ", {}},
        SanitizeCase{"lineSeparatorIsNoControl", "a\u2028b", "a\u2028b", {"contains unusual characters"}},
        // Invisible controls are removed with the white space, not kept inside the term.
        SanitizeCase{"nulAndZeroWidth", std::string("Ku") + '\0' + "be\u200Brne\u202Etes", "Kubernetes",
                     {"contains control characters"}},
        SanitizeCase{"noBreakSpaceGoesWithControls", "A\u00a0B\tC", "ABC", {"contains control characters"}}),
    [](const auto& info) { return std::string(info.param.name); });

// "\t\n" cleans to nothing: it logs its warning, then a skipping line, and is dropped. "   "
// survives with no log line. The warnings quote the raw text, tab included.
TEST_F(VocabularyFileTest, jsonTermsAreCleanedAndTheirWarningsLogged) {
    const auto [context, log] = loadJson(R"({"terms": [
        {"text": "Café"}, {"text": "R2-D2"}, {"text": "O'Brien"}, {"text": "Foo\tBar", "aliases": ["\t", "ba\tr"]},
        {"text": "\t\n"}, {"text": "   "}, {"text": "Jean-Luc"}]})");
    EXPECT_THAT(texts(context), ElementsAre("Café", "R2-D2", "O'Brien", "FooBar", "   ", "Jean-Luc"));
    EXPECT_THAT(log, HasSubstr("[WARN] [Sonalith.CustomVocabulary] Term 'Café': contains diacritics - consider "
                               "adding ASCII alias\n"));
    EXPECT_THAT(log, HasSubstr("] Term 'R2-D2': contains numbers, contains unusual characters\n"));
    EXPECT_THAT(log, HasSubstr("] Term 'Foo\tBar': contains control characters\n"));
    EXPECT_THAT(log, HasSubstr("] Term '\t\n': contains control characters\n"));
    EXPECT_THAT(log, HasSubstr("] Term '\t\n' is empty after sanitization, skipping\n"));
    EXPECT_THAT(log, Not(HasSubstr("O'Brien")));
    EXPECT_THAT(log, Not(HasSubstr("Jean-Luc")));
    EXPECT_THAT(log, Not(HasSubstr("'   '")));
    // Aliases are cleaned too. "\t" empties and is dropped, and "ba\tr" joins to "bar".
    EXPECT_EQ(context.terms[3].aliases(), Aliases(std::vector<std::string>{"bar"}));
}

// Per-term minSimilarity is clamped to [0, 1], so 1.7 becomes 1 and -0.2 becomes 0. JSON null
// reads the same as an absent key. An unknown top-level key ("ignored") is accepted.
TEST_F(VocabularyFileTest, jsonValuesAndSettings) {
    const auto [context, log] = loadJson(R"({"alpha": 0.25, "minCtcScore": -9, "minSimilarity": 0.7,
        "minCombinedConfidence": 0.6, "minTermLength": 4, "ignored": true, "terms": [
        {"text": "Alpha", "weight": 42, "minSimilarity": 1.7, "tokenIds": [5, 6], "ctcTokenIds": [7]},
        {"text": "Beta", "minSimilarity": -0.2, "aliases": null, "weight": null},
        {"text": "Gamma", "aliases": ["\t"]}]})");
    ASSERT_EQ(context.terms.size(), 3u);
    EXPECT_THAT(context.terms[0].weight(), Optional(42.0f));
    EXPECT_THAT(context.terms[0].minSimilarity(), Optional(1.0f));
    EXPECT_EQ(context.terms[0].tokenIds(), (std::optional<std::vector<int64_t>>{{5, 6}}));
    EXPECT_EQ(context.terms[0].ctcTokenIds(), (std::optional<std::vector<int64_t>>{{7}}));
    EXPECT_EQ(context.terms[0].textLowercased(), "alpha");
    EXPECT_THAT(context.terms[1].minSimilarity(), Optional(0.0f));
    EXPECT_FALSE(context.terms[1].weight());
    EXPECT_FALSE(context.terms[1].aliases());
    // An alias list that is left empty after cleaning becomes absent, not an empty vector.
    EXPECT_FALSE(context.terms[2].aliases());  // the only alias cleaned away
    EXPECT_FLOAT_EQ(context.alpha, 0.25f);
    EXPECT_FLOAT_EQ(context.minCtcScore, -9.0f);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.7f);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.6f);
    EXPECT_EQ(context.minTermLength, 4);
}

// These are the values used whenever a setting is absent: alpha 0.5, minCtcScore -12,
// minSimilarity 0.52, minCombinedConfidence 0.54 and minTermLength 3.
TEST_F(VocabularyFileTest, emptyTermListGivesTheDefaults) {
    const auto [context, log] = loadJson(R"({"terms": []})");
    EXPECT_TRUE(context.terms.empty());
    EXPECT_FLOAT_EQ(context.alpha, 0.5f);
    EXPECT_FLOAT_EQ(context.minCtcScore, -12.0f);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.52f);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
}

// Every problem is reported as "Malformed vocabulary file <path>: <problem>". The problem names
// the JSON path with array indices. A fractional minTermLength is rejected, and truncated input is
// reported as not valid JSON.
TEST_F(VocabularyFileTest, malformedJsonNamesTheFileAndTheProblem) {
    struct Case { const char* content; const char* problem; };
    for (const Case& c : {Case{R"({"alpha": 1})", "\"terms\" is missing"},
                          Case{R"({"terms": [{"weight": 1}]})", "\"terms[0].text\" is missing"},
                          Case{R"({"terms": [{"text": "a"}, {"text": 5}]})", "\"terms[1].text\" is not a string"},
                          Case{R"({"terms": [{"text": "a", "tokenIds": [1, "2"]}]})",
                               "\"terms[0].tokenIds\" is not an array of integers"},
                          Case{R"({"terms": [], "minTermLength": 2.5})", "\"minTermLength\" is not an integer"},
                          Case{R"({"terms": {}})", "\"terms\" is not an array"},
                          Case{R"({"terms": [)", "not valid JSON"}}) {
        const fs::path path = write(c.content, "bad.json");
        EXPECT_THAT([&] { CustomVocabularyContext::load(path); },
                    ThrowsMessage<CustomVocabularyError>(StrEq("Malformed vocabulary file " + path.string() + ": " + c.problem)))
            << c.content;
    }
}

// A missing file, or a directory given in its place, surfaces as std::filesystem::filesystem_error
// rather than CustomVocabularyError.
TEST_F(VocabularyFileTest, missingFileIsAFileSystemError) {
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(directory_.path() / "absent.txt"),
                 std::filesystem::filesystem_error);
    EXPECT_THROW(CustomVocabularyContext::load(directory_.path()), std::filesystem::filesystem_error);
}

// Blank lines are skipped, and so are lines whose first non-space character is '#'. A '#' later in
// a line stays in the term. \r\n, a lone \r, U+2028, \v, \f, U+0085 and U+2029 all end a line.
TEST_F(VocabularyFileTest, plainTextLines) {
    const fs::path path = write(
        "  \n# a note\n  # indented note\nKubernetes # note\r\nAcme Corp: acme, , ACME corp ,\rFoo:\n: orphan\n"
        "Bar: a:b\u2028Baz\vQux\fZed\u0085Twin\u2029Twin\n\t\n");
    // After a colon, aliases are split on commas, trimmed, and empty ones dropped. "Foo:" gets no
    // aliases, ": orphan" has no text and is dropped, and only the first colon splits "Bar: a:b".
    const CustomVocabularyContext context = CustomVocabularyContext::loadFromSimpleFormat(path);
    EXPECT_THAT(texts(context), ElementsAre("Kubernetes # note", "Acme Corp", "Foo", "Bar", "Baz", "Qux", "Zed", "Twin",
                                            "Twin"));
    EXPECT_EQ(context.terms[1].aliases(), Aliases(std::vector<std::string>{"acme", "ACME corp"}));
    EXPECT_FALSE(context.terms[2].aliases());
    EXPECT_EQ(context.terms[3].aliases(), Aliases(std::vector<std::string>{"a:b"}));
    // Plain-text terms carry only text and aliases, with weight 10 on each.
    for (const CustomVocabularyTerm& term : context.terms) {
        EXPECT_THAT(term.weight(), Optional(10.0f));
        EXPECT_FALSE(term.tokenIds());
        EXPECT_FALSE(term.ctcTokenIds());
        EXPECT_FALSE(term.minSimilarity());
    }
    // Duplicate lines are not merged: both "Twin" terms are kept and compare equal.
    EXPECT_EQ(context.terms[7], context.terms[8]);
    EXPECT_EQ(context.minTermLength, 3);
}

// Zero-width spaces are removed from both terms and aliases. An alias or line made only of them
// disappears. Nothing reaches standard error, even though the sanitizer reports a control
// character.
TEST_F(VocabularyFileTest, plainTextCleansWithoutLogging) {
    const fs::path path = write("Foo\u200B: x\u200By, \u200B\n\u200B\u200B\n");
    CustomVocabularyContext context;
    const auto streams = testing::captureStandardStreams([&] { context = CustomVocabularyContext::loadFromSimpleFormat(path); });
    EXPECT_THAT(texts(context), ElementsAre("Foo"));
    EXPECT_EQ(context.terms[0].aliases(), Aliases(std::vector<std::string>{"xy"}));
    EXPECT_EQ(streams.standardError, "");
}

// One invalid byte rejects the whole file, even though the line before it is valid.
TEST_F(VocabularyFileTest, plainTextMustBeUtf8) {
    const fs::path path = write("Good\nBad \xff\n");
    EXPECT_THAT([&] { CustomVocabularyContext::loadFromSimpleFormat(path); },
                ThrowsMessage<CustomVocabularyError>(
                    StrEq("Malformed vocabulary file " + path.string() + ": the text is not valid UTF-8")));
}

// Detection skips \r, \n, spaces and tabs before looking for '{'. A leading '[' is not JSON, so
// the array is read as one plain-text term. Empty and blank files give no terms and the default
// thresholds.
TEST_F(VocabularyFileTest, formatDetectionLooksAtTheFirstNonBlankByte) {
    struct Case { const char* name; std::string content; std::vector<std::string> terms; };
    for (const Case& c : {Case{"jsonAfterBlankLines", "\r\n\n \t{\"terms\": [{\"text\": \"Json\"}]}", {"Json"}},
                          // Read as plain text; the mark itself is an invisible control and is cleaned away.
                          Case{"byteOrderMark", "\xEF\xBB\xBF{\"terms\": []}", {"{\"terms\""}},
                          Case{"jsonArray", "[\"a\"]", {"[\"a\"]"}},
                          Case{"empty", "", {}},
                          Case{"blank", " \n\t", {}}}) {
        const CustomVocabularyContext context = CustomVocabularyContext::loadVocabularyFile(write(c.content));
        EXPECT_EQ(texts(context), c.terms) << c.name;
        EXPECT_FLOAT_EQ(context.minSimilarity, 0.52f) << c.name;
    }
}

TEST(CustomVocabularyTermTest, constructionFixesLowerCaseAndClampsSimilarity) {
    // Lowercasing uses the full Unicode mapping: "İ" becomes "i" followed by U+0307.
    EXPECT_EQ(CustomVocabularyTerm("İstanbul").textLowercased(), "i\u0307stanbul");
    EXPECT_THAT(CustomVocabularyTerm("a", {}, {}, {}, {}, 0.4f).minSimilarity(), Optional(0.4f));
    // NaN clamps to 0 and 3.0 clamps to 1, while an absent floor stays absent.
    EXPECT_THAT(CustomVocabularyTerm("a", {}, {}, {}, {}, NAN).minSimilarity(), Optional(0.0f));
    EXPECT_THAT(CustomVocabularyTerm("a", {}, {}, {}, {}, 3.0f).minSimilarity(), Optional(1.0f));
    EXPECT_FALSE(CustomVocabularyTerm("a").minSimilarity());
}

TEST(CustomVocabularyConfigTest, writesPresentKeysOnlyAndReadsThemBack) {
    CustomVocabularyConfig config{.alpha = 0.5f, .minTermLength = 2};
    // The fifth constructor argument holds CTC token ids, which is why {4, 5} appears as
    // "ctcTokenIds". The fourth argument is left empty.
    config.terms.emplace_back("Kubernetes", 2.0f, std::vector<std::string>{"k8s"}, std::nullopt,
                              std::vector<int64_t>{4, 5});
    config.terms.emplace_back("Plain");
    const std::string json = config.toJson();
    // Only settings and fields that are present are written, with keys in alphabetical order. A
    // whole float such as 2.0 keeps its decimal point.
    EXPECT_EQ(json, R"({"alpha":0.5,"minTermLength":2,"terms":[{"aliases":["k8s"],"ctcTokenIds":[4,5],)"
                    R"("text":"Kubernetes","weight":2.0},{"text":"Plain"}]})");
    // "memory" is used as the source name in place of a path.
    const CustomVocabularyConfig read = CustomVocabularyConfig::fromJson(json, "memory");
    EXPECT_EQ(read.terms, config.terms);
    EXPECT_EQ(read.minTermLength, config.minTermLength);
    // A threshold that was never set stays unset after the round trip.
    EXPECT_FALSE(read.minCtcScore);
}

}  // namespace
}  // namespace sonalith
