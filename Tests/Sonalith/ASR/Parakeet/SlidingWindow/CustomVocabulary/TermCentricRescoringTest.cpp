// The rescoring entry with the term-centric pass and the spotter-anchored rescue, on
// log-probabilities of the tiny CTC set built from chosen token ids.
#include "RescorerFixtures.hpp"

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using rescorerfixtures::framesOf;
using rescorerfixtures::kFrame;
using rescorerfixtures::kKubernetesIds;
using rescorerfixtures::kMargin;
using rescorerfixtures::termWithIds;
using rescorerfixtures::tinyRescorer;
using rescorerfixtures::wordsAt;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The weight passed to every rescoring call in this file, alongside the fixtures' kMargin.
constexpr float kCbw = 4.5f;
// The similarity floor given to every rescoring call here; the cases below show the rules that
// raise it for particular words and spans.
constexpr float kMinSimilarity = 0.52f;

// "cube er netes" as the recogniser heard it, over frames 5 to 9 where the audio says Kubernetes.
const std::vector<TokenTiming> kCubeErNetes{{"\u2581cu", 32, 0.40, 0.48, 1}, {"be", 33, 0.48, 0.56, 1},
                                            {"\u2581er", 34, 0.56, 0.64, 1}, {"\u2581net", 35, 0.64, 0.68, 1},
                                            {"es", 31, 0.68, 0.72, 1}};

LogProbMatrix kubernetesAtFrame5() { return framesOf({-1, -1, -1, -1, -1, 28, 29, 30, 31}, 6); }

// Keeps the transcript fixed at "cube er netes", so each test varies only the tokens, the matrix
// or the frame duration.
VocabularyRescorer::RescoreOutput rescore(const VocabularyRescorer& r, const std::vector<TokenTiming>& tokens,
                                          const LogProbMatrix& logProbs, double frameDuration = kFrame) {
    return r.ctcTokenRescore("cube er netes", tokens, logProbs, frameDuration, kCbw, kMargin, kMinSimilarity);
}

// The three word-start markers split the tokens into "cube", "er" and "netes". The term replaces
// the whole three-word span as one replacement, and its reason names the multi-word path.
TEST(TermCentricRescoringTest, cubeErNetesBecomesKubernetes) {
    const auto output = rescore(tinyRescorer({termWithIds("Kubernetes", kKubernetesIds)}), kCubeErNetes, kubernetesAtFrame5());
    EXPECT_EQ(output.text, "Kubernetes");
    EXPECT_TRUE(output.wasModified);
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "cube er netes");
    EXPECT_EQ(output.replacements[0].replacementWord, "Kubernetes");
    EXPECT_THAT(output.replacements[0].reason, StartsWith("CTC-vs-CTC (multi-word): 'Kubernetes'="));
}

TEST(TermCentricRescoringTest, nothingToRescoreGivesTheTranscriptBack) {
    const VocabularyRescorer r = tinyRescorer({termWithIds("Kubernetes", kKubernetesIds)});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    for (const double duration : {0.0, -kFrame, nan, infinity}) {  // no frame numbers without a duration
        const auto output = rescore(r, kCubeErNetes, kubernetesAtFrame5(), duration);
        EXPECT_EQ(output.text, "cube er netes") << duration;
        EXPECT_FALSE(output.wasModified);
        EXPECT_THAT(output.replacements, IsEmpty());
    }
    // No tokens, a lone "<blank>" token that forms no word, or an empty matrix: each returns the
    // transcript argument unchanged.
    EXPECT_EQ(rescore(r, {}, kubernetesAtFrame5()).text, "cube er netes");
    EXPECT_EQ(rescore(r, {{"<blank>", 42, 0.0, 0.1, 1}}, kubernetesAtFrame5()).text, "cube er netes");
    EXPECT_EQ(rescore(r, kCubeErNetes, {}).text, "cube er netes");
    // Words but no replacement: the text is rebuilt from the words.
    const auto rebuilt = r.ctcTokenRescore("Hello,   world!", {{"\u2581he", 36, 0.0, 0.1, 1}, {"llo,", 37, 0.1, 0.2, 1},
                                                             {"\u2581world!", 38, 0.3, 0.4, 1}},
                                           framesOf({}, 10), kFrame, kCbw, kMargin, kMinSimilarity);
    // The text comes from the words "hello," and "world!" joined by one space, not from the
    // transcript argument, so its capital and its run of spaces are gone.
    EXPECT_EQ(rebuilt.text, "hello, world!");
    EXPECT_FALSE(rebuilt.wasModified);
}

// Rescoring `words` (0.3 s each from 0.4 s) with the term's ids planted over frames 5 to 12.
VocabularyRescorer::RescoreOutput rescoreTermCentric(const std::vector<CustomVocabularyTerm>& terms,
                                               const std::vector<std::string>& words,
                                               const std::vector<int>& plantedIds) {
    // Five frames with no planted id put the term's first id at frame 5, 0.40 s, where wordsAt
    // starts the first word.
    std::vector<int> frames(5, -1);
    frames.insert(frames.end(), plantedIds.begin(), plantedIds.end());
    const auto timings = wordsAt(words, 0.4, 0.3);
    std::string transcript;
    // Joins the words with single spaces into the transcript argument.
    for (const auto& word : words) transcript += (transcript.empty() ? "" : " ") + word;
    // The spotter's rescue would take any span over the planted term; its own test is below.
    return tinyRescorer(terms, false, {.spotterRescueEnabled = false})
        .rescoreWithConstrainedCTCTermCentric(transcript, timings, framesOf(frames, 20), kFrame, kCbw, kMargin,
                                              kMinSimilarity);
}

// One term-centric case: the vocabulary, the recognised words, the ids planted from frame 5 on,
// and the text expected back.
struct TermCase {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::string> words;
    std::vector<int> planted;
    std::string text;
};

class TermCentricCaseTest : public ::testing::TestWithParam<TermCase> {};

TEST_P(TermCentricCaseTest, rewritesOnlyWhatTheRulesAllow) {
    const TermCase& c = GetParam();
    EXPECT_EQ(rescoreTermCentric(c.terms, c.words, c.planted).text, c.text);
}

const std::vector<int> kAcmeIds{2, 4, 14, 6};  // a c m e
const std::vector<int> kTheoIds{21, 9, 6, 16};  // t h e o

// Worked numbers: "kubernets" is one edit from "kubernetes" (0.9) and passes the ordinary floor.
// "kubes" is two edits from "kubern" (0.67), like "kube", but at five of six characters it keeps
// the 0.52 floor. Run together, "oftin" is one letter off "often" (0.8), short of the 0.85 that a
// span with a stopword needs. A word that is already another term, a term without ids, or a term
// below the minimum length leaves the words as heard. An alias is written back as the canonical
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermCentricCaseTest,
    ::testing::Values(
        // At "acne" the pair with "acme" is not formed ("acme" already is the term); "acme" stays.
        TermCase{"nextWordAlreadyTheTerm", {termWithIds("Acme", {2, 4, 14, 6})}, {"acne", "acme"}, kAcmeIds, "Acme acme"},
        TermCase{"stopwordNeverTakesASingleWordTerm", {termWithIds("Theo", {21, 9, 6, 16})}, {"the"}, kTheoIds, "the"},
        TermCase{"otherwordTakesIt", {termWithIds("Theo", {21, 9, 6, 16})}, {"tho"}, kTheoIds, "Theo"},
        // "kube" is 0.67 like "Kubern" but, at two thirds of its length, needs 0.8.
        TermCase{"shortWordAgainstLongTermNeedsPointEight", {termWithIds("Kubern", kKubernetesIds)}, {"kube"},
                 {28, 29, 30, 31}, "kube"},
        TermCase{"longerWordKeepsTheOrdinaryFloor", {termWithIds("Kubern", kKubernetesIds)}, {"kubes"},
                 {28, 29, 30, 31}, "Kubern"},
        TermCase{"nearlyTheTermWithTheOrdinaryFloor", {termWithIds("Kubernetes", kKubernetesIds)}, {"kubernets"},
                 {28, 29, 30, 31}, "Kubernetes"},
        TermCase{"spanOfAnotherTermStays",
                 {termWithIds("Kubernetes", kKubernetesIds), termWithIds("Kuberneteses", {2, 3})},
                 {"kuberneteses"}, {28, 29, 30, 31}, "kuberneteses"},
        TermCase{"ownAliasTakesTheCanonicalText",
                 {termWithIds("Kubernetes", kKubernetesIds, std::vector<std::string>{"k8s"})}, {"k8s"}, {28, 29, 30, 31},
                 "Kubernetes"},
        TermCase{"termEqualToTheWordsIsNotJudged", {termWithIds("kubernetes", {2, 3})}, {"KUBERNETES"}, {2, 3},
                 "KUBERNETES"},
        // Every multi-word form has 5 words: the term is passed over, its one-word alias too.
        TermCase{"fiveWordFormsSkipTheTerm",
                 {termWithIds("Grand Old Duke Of York", kKubernetesIds, std::vector<std::string>{"kubernetes"})},
                 {"kubernets"}, {28, 29, 30, 31}, "kubernets"},
        TermCase{"multiWordTermOverASpan", {termWithIds("New York", kKubernetesIds)}, {"knew", "york"}, {28, 29, 30, 31},
                 "New York"},
        TermCase{"runTogetherWithAStopwordNeedsPointEightFive", {termWithIds("Often", kKubernetesIds)}, {"of", "tin"},
                 {28, 29, 30, 31}, "of tin"},
        TermCase{"runTogetherWithoutStopwords", {termWithIds("Often", kKubernetesIds)}, {"ot", "tin"}, {28, 29, 30, 31},
                 "Often"},
        TermCase{"termShorterThanTheMinimumLength", {termWithIds("Ku", {28})}, {"ko"}, {28}, "ko"},
        TermCase{"termWithoutIds", {CustomVocabularyTerm("Kubernetes")}, {"kubernets"}, {28, 29, 30, 31}, "kubernets"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten terms, Kubernetes plus nine fillers: the spotter rescue replaces the three words. Disabling
// it, raising its multi-word floor to 0.9, or adding an eleventh term each leaves the words.
TEST(TermCentricRescoringTest, spotterRescueRunsForAtMostTenTerms) {
    // No word looks like Kubernetes, but the audio under all three says it.
    const auto words = std::vector<VocabularyRescorer::WordTiming>{
        {"cube", 1.00, 1.25}, {"and", 1.25, 1.35}, {"eddies", 1.35, 1.80}};
    std::vector<int> frames(15, -1);
    // Fifteen empty frames put the ids 28 to 31 at frames 15 to 18, which is 1.20 to 1.52 s,
    // inside the three words' 1.00 to 1.80 s.
    frames.insert(frames.end(), {28, 29, 30, 31});
    const LogProbMatrix logProbs = framesOf(frames, 10);
    std::vector<CustomVocabularyTerm> terms{termWithIds("Kubernetes", kKubernetesIds)};
    for (int filler = 0; filler < 9; ++filler) terms.push_back(termWithIds("filler" + std::to_string(filler), {2, 3, 4}));
    const auto run = [&](const std::vector<CustomVocabularyTerm>& vocabulary, VocabularyRescorer::Config config) {
        return tinyRescorer(vocabulary, false, config)
            .rescoreWithConstrainedCTCTermCentric("cube and eddies", words, logProbs, kFrame, kCbw, kMargin,
                                                  kMinSimilarity);
    };
    const auto rescued = run(terms, {});
    EXPECT_EQ(rescued.text, "Kubernetes");
    ASSERT_EQ(rescued.replacements.size(), 1u);
    EXPECT_THAT(rescued.replacements[0].reason, StartsWith("CTC-vs-CTC (multi-word): 'Kubernetes'="));
    EXPECT_EQ(run(terms, {.spotterRescueEnabled = false}).text, "cube and eddies");
    EXPECT_EQ(run(terms, {.spotterRescueMultiWordMinSimilarity = 0.9f}).text, "cube and eddies");
    // The eleventh term takes the vocabulary past ten, so the rescue does not run and the words
    // stay.
    terms.push_back(termWithIds("filler9", {2, 3, 4}));
    EXPECT_EQ(run(terms, {}).text, "cube and eddies");
}

}  // namespace
}  // namespace sonalith
