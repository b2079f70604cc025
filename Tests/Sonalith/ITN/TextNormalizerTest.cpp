/*
 * Drives TextNormalizer through a lookup function backed by the recording library, so each test
 * picks which nemo_* names the library provides. The cases cover: identity behaviour when the
 * library is absent or incomplete; the filter applied to sentences before the native call;
 * fallback from the span function to the sentence function to plain normalize; null answers and
 * bytes that are not valid UTF-8; which ASRResult fields survive; and the rule and version calls.
 * SetUp resets the shared Recording because the library keeps process-wide state.
 */
#include "Sonalith/ITN/TextNormalizer.hpp"

#include "RecordingNemo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

namespace nemo = testing::nemo;
using Calls = std::vector<std::string>;

// The lambda captures present by value, so the set lives as long as the normaliser's lookup
// function.
TextNormalizer normalizerWith(std::set<std::string> present) {
    return TextNormalizer([present](const char* name) { return nemo::lookup(name, present); });
}

std::set<std::string> allBut(std::initializer_list<const char*> missing) {
    std::set<std::string> names = nemo::allNames();
    for (const char* name : missing) names.erase(name);
    return names;
}

// Metrics are set here so tests can see whether normalising drops them or keeps them.
ASRResult sampleResult(std::string text) {
    ASRResult result;
    result.text = std::move(text);
    result.confidence = 0.5f;
    result.duration = 2.0;
    result.tokenTimings = std::vector<TokenTiming>{{"\u2581one", 7, 0.1, 0.2, 0.9f}};
    result.performanceMetrics = ASRPerformanceMetrics{};
    return result;
}

class TextNormalizerTest : public ::testing::Test {
protected:
    void SetUp() override { nemo::recording() = {}; }
};

TEST_F(TextNormalizerTest, withoutTheLibraryEverythingIsTheIdentity) {
    // This program exports no nemo_* functions; a library that lacks only nemo_version is
    // unavailable all the same.
    const TextNormalizer withoutVersion = normalizerWith(allBut({"nemo_version"}));
    // shared() searches the process, and this program exports no nemo_* names. It is therefore
    // checked alongside a normaliser that is missing only the version function.
    for (const TextNormalizer* normalizer : {&TextNormalizer::shared(), &withoutVersion}) {
        EXPECT_FALSE(normalizer->isNativeAvailable());
        EXPECT_EQ(normalizer->normalize("add  five  percent "), "add  five  percent ");
        EXPECT_EQ(normalizer->normalizeSentence("add  five  percent "), "add  five  percent ");
        EXPECT_EQ(normalizer->normalizeSentence("add  five  percent ", 3), "add  five  percent ");
        const ASRResult result = sampleResult("one  percent");
        EXPECT_EQ(normalizer->normalize(result), result);
        normalizer->addRule("x", "y");
        normalizer->clearRules();
        EXPECT_EQ(normalizer->ruleCount(), 0);  // even with nemo_rule_count present: nothing is kept
        EXPECT_FALSE(normalizer->removeRule("x"));
        EXPECT_EQ(normalizer->version(), std::nullopt);
    }
    // No native function is reached, not even the ones withoutVersion could resolve.
    EXPECT_EQ(nemo::recording().calls, Calls{});
}

// Each case pairs the input with the text the library is expected to receive. Runs of spaces
// collapse only around a space-delimited "percent" or "dot", matched regardless of case: "a
// PERCENT" becomes "a PERCENT". "percent." is not a whole token, and a tab beside "dot" does not
// count as a delimiter, so those inputs arrive unchanged. " add  five " has no such word and keeps
// its doubled and outer spaces.
TEST_F(TextNormalizerTest, sentencesAreFilteredForSpokenPunctuation) {
    const TextNormalizer normalizer = normalizerWith(nemo::allNames());
    ASSERT_TRUE(normalizer.isNativeAvailable());
    struct Case { const char* text; const char* reaching; };
    for (const Case& test : {Case{"add  five  percent", "add five percent"}, Case{" add  five ", " add  five "},
                             Case{"a  PERCENT", "a PERCENT"}, Case{"a  Percent", "a Percent"}, Case{"a  percent.", "a  percent."},
                             Case{"x\tdot  y", "x\tdot  y"}, Case{"x  dot\ty", "x  dot\ty"}, Case{"slash", "slash"}}) {
        nemo::recording() = {};
        EXPECT_EQ(normalizer.normalizeSentence(test.text), "S(" + std::string(test.reaching) + ")") << test.text;
        // Every non-null answer must be released exactly once, right after the call.
        EXPECT_EQ(nemo::recording().calls, (Calls{"sentence:" + std::string(test.reaching), "free"})) << test.text;
    }
}

// Without the span function, a spanned sentence uses the sentence function and drops the span.
// With neither function, both forms use nemo_normalize but still receive filtered text: "a  dot b"
// arrives as "a dot b".
TEST_F(TextNormalizerTest, eachFormFallsBackToTheFunctionsThatExist) {
    struct Case { const char* name; std::set<std::string> present; std::string sentence, spanned; };
    for (const Case& test : {
             Case{"all", nemo::allNames(), "S(a dot b)", "M4(a dot b)"},
             Case{"noSpanFunction", allBut({"nemo_normalize_sentence_with_max_span"}), "S(a dot b)", "S(a dot b)"},
             Case{"requiredOnly", {"nemo_normalize", "nemo_free_string", "nemo_version"}, "N(a dot b)", "N(a dot b)"}}) {
        const TextNormalizer normalizer = normalizerWith(test.present);
        EXPECT_EQ(normalizer.normalizeSentence("a  dot b"), test.sentence) << test.name;
        EXPECT_EQ(normalizer.normalizeSentence("a  dot b", 4), test.spanned) << test.name;
        EXPECT_EQ(normalizer.normalize("a  dot b"), "N(a  dot b)") << test.name;  // no filtering
    }
}

// A null answer yields the text as filtered, or the raw text for normalize. Nothing is released,
// since nothing was returned.
TEST_F(TextNormalizerTest, aNullResultKeepsTheFilteredText) {
    const TextNormalizer normalizer = normalizerWith(nemo::allNames());
    nemo::recording().answerNull = true;
    EXPECT_EQ(normalizer.normalizeSentence("add  five  percent"), "add five percent");
    EXPECT_EQ(normalizer.normalizeSentence("add  five  percent", 2), "add five percent");
    EXPECT_EQ(normalizer.normalize("add  five"), "add  five");
    EXPECT_EQ(std::count(nemo::recording().calls.begin(), nemo::recording().calls.end(), "free"), 0);
}

TEST_F(TextNormalizerTest, returnedTextsAreDecodedAndReleased) {
    const TextNormalizer normalizer = normalizerWith(nemo::allNames());
    // The trailing byte does not complete a UTF-8 sequence. It is expected back as the replacement
    // character in the decoded answer, and the raw bytes still reach the library.
    EXPECT_EQ(normalizer.normalize("caf\xc3"), "N(caf\ufffd)");
    EXPECT_EQ(nemo::recording().calls, (Calls{"normalize:caf\xc3", "free"}));
}

TEST_F(TextNormalizerTest, resultsKeepTheirTimingsAndLoseTheirMetrics) {
    const TextNormalizer normalizer = normalizerWith(nemo::allNames());
    const ASRResult result = sampleResult("one  percent");
    // An ASRResult goes through sentence normalisation, as the "S(" prefix shows. Timings and
    // confidence are kept, but metrics are cleared whenever the text changes.
    const ASRResult normalized = normalizer.normalize(result);
    EXPECT_EQ(normalized.text, "S(one percent)");
    EXPECT_EQ(normalized.tokenTimings, result.tokenTimings);
    EXPECT_EQ(normalized.confidence, result.confidence);
    EXPECT_FALSE(normalized.performanceMetrics.has_value());
    nemo::recording().answerNull = true;
    const ASRResult plain = sampleResult("one two");
    EXPECT_EQ(normalizer.normalize(plain), plain);  // unchanged text: every field kept
}

TEST_F(TextNormalizerTest, rulesAndVersion) {
    const TextNormalizer normalizer = normalizerWith(nemo::allNames());
    normalizer.addRule("kay", "K");
    normalizer.addRule("jay", "J");
    EXPECT_EQ(normalizer.ruleCount(), 2);
    // The first removal finds the rule and the second does not, so the result reflects whether a
    // rule existed.
    EXPECT_TRUE(normalizer.removeRule("kay"));
    EXPECT_FALSE(normalizer.removeRule("kay"));
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_EQ(normalizer.version(), "recording-1");
    nemo::recording().versionNull = true;
    EXPECT_EQ(normalizer.version(), std::nullopt);

    // With no rule functions, the rule calls do nothing: the count stays 0, removal fails, and the
    // recording library's set is never touched.
    const TextNormalizer requiredOnly = normalizerWith({"nemo_normalize", "nemo_free_string", "nemo_version"});
    requiredOnly.addRule("kay", "K");
    EXPECT_EQ(requiredOnly.ruleCount(), 0);
    EXPECT_FALSE(requiredOnly.removeRule("kay"));
    EXPECT_TRUE(nemo::recording().rules.empty());
}

}  // namespace
}  // namespace sonalith
