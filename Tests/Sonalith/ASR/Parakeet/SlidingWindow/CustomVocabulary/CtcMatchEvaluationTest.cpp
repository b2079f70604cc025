// The acoustic judgement of one candidate: search window, scores, weight, verdict and reason.
#include "RescorerFixtures.hpp"

#include "Support/CtcModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using rescorerfixtures::framesOf;
using rescorerfixtures::kFrame;
using rescorerfixtures::kKubernetesContinuingIds;
using rescorerfixtures::kKubernetesIds;
using rescorerfixtures::kMargin;
using rescorerfixtures::tinyRescorer;
using Candidate = VocabularyRescorer::CTCMatchCandidate;

// With adaptive thresholds off, the boosted score is the term's acoustic score plus exactly the
// weight passed in, which the tests below rely on when they add or subtract 3.0.
const VocabularyRescorer::Config kFixedWeight{.useAdaptiveThresholds = false};

// A frame's own entry: the per-token score of a term planted one token per frame.
float ownEntry() { return testsupport::ctcLogProbRow(28)[28]; }

Candidate candidate(std::string phrase, double start, double end, std::string term = "Kubernetes",
                    std::vector<int64_t> tokens = kKubernetesIds) {
    // Word count is one more than the number of spaces, e.g. "cube er netes" gives 3; the literal
    // 0.8 and {0} are the same for every candidate.
    const int64_t words = 1 + std::count(phrase.begin(), phrase.end(), ' ');
    return {std::move(phrase), std::move(term), std::move(tokens), 0.8f, words, {0}, start, end};
}

// 30 blank frames with the ids planted from `first` on.
LogProbMatrix plantedAt(int first, const std::vector<int64_t>& ids = kKubernetesIds) {
    // Frames hold -1 except where ids are planted; first plus the id count must stay within 30,
    // e.g. 26 with four ids fills frames 26 to 29.
    std::vector<int> frames(30, -1);
    for (size_t k = 0; k < ids.size(); ++k) frames[static_cast<size_t>(first) + k] = static_cast<int>(ids[k]);
    return framesOf(frames);
}

// The term's score before the weight for a span of 1.00 s to 1.40 s: the window is frames 6 to 23.
float termScoreWithTermAt(int first) {
    const auto result = tinyRescorer({}, false, kFixedWeight)
                            .evaluateCTCMatch(candidate("cube er netes", 1.00, 1.40), plantedAt(first), kFrame, 3.0f, kMargin);
    // Removes the fixed 3.0 weight so the result can be compared with one frame's own entry.
    return result.boostedVocabScore - 3.0f;
}

TEST(CtcMatchEvaluationTest, theSpanWidenedByTheMarginBoundsTheSearch) {
    EXPECT_NEAR(termScoreWithTermAt(19), ownEntry(), 1e-4f);  // frames 19 to 22: inside
    // Shifting the term one frame later pushes its last token out of the search, and the score
    // falls more than 1 below a full match.
    EXPECT_LT(termScoreWithTermAt(20), ownEntry() - 1.0f);     // frame 23 lies outside
    EXPECT_NEAR(termScoreWithTermAt(6), ownEntry(), 1e-4f);
    // One frame earlier puts the first token before the window start, with the same drop.
    EXPECT_LT(termScoreWithTermAt(5), ownEntry() - 1.0f);
    const VocabularyRescorer r = tinyRescorer({}, false, kFixedWeight);
    // A span starting at 0.2 s searches from frame 0; one beyond the last frame stops at it.
    EXPECT_NEAR(r.evaluateCTCMatch(candidate("cube", 0.2, 0.4), plantedAt(0), kFrame, 3.0f, kMargin).boostedVocabScore,
                ownEntry() + 3.0f, 1e-4f);
    // An end of 99 s lies far past frame 29; the window is clamped to the matrix, so a term in the
    // last four frames is still found.
    EXPECT_NEAR(r.evaluateCTCMatch(candidate("cube", 2.0, 99.0), plantedAt(26), kFrame, 3.0f, kMargin).boostedVocabScore,
                ownEntry() + 3.0f, 1e-4f);
}

TEST(CtcMatchEvaluationTest, timesThatDoNotFitAFrameNumberSaturate) {
    const VocabularyRescorer r = tinyRescorer({}, false, kFixedWeight);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each tuple makes a frame number NaN or far outside any integer range: a NaN start, a 1e-300
    // frame duration, ±1e300 times, a NaN end or a NaN duration, all with a 1e300 margin.
    for (const auto& [start, end, duration] : std::vector<std::tuple<double, double, double>>{
             {nan, 1e300, 1e-300}, {-1e300, 1e300, kFrame}, {0.0, nan, 0.0}, {1.0, 2.0, nan}}) {
        const auto result = r.evaluateCTCMatch(candidate("cube", start, end), plantedAt(3), duration, 3.0f, 1e300);
        EXPECT_FALSE(std::isnan(result.originalScore));
        EXPECT_FALSE(std::isnan(result.boostedVocabScore));
    }
    // A whole-matrix window still finds the term.
    EXPECT_NEAR(r.evaluateCTCMatch(candidate("cube", -1e300, 1e300), plantedAt(3), kFrame, 3.0f, 0.0).boostedVocabScore,
                ownEntry() + 3.0f, 1e-4f);
}

TEST(CtcMatchEvaluationTest, theBoostedTermMustStrictlyBeatTheTranscriptsWords) {
    const VocabularyRescorer r = tinyRescorer({}, false, kFixedWeight);
    // The span 0 to 2 s covers every frame, so the term planted at frames 10 to 13 is scored in
    // full.
    const auto won = r.evaluateCTCMatch(candidate("cube er netes", 0.0, 2.0), plantedAt(10), kFrame, 3.0f, kMargin);
    EXPECT_TRUE(won.shouldReplace);
    EXPECT_EQ(won.replacement, "Kubernetes");
    EXPECT_LT(won.originalScore, -20.0f);
    // 2.96 is the term's own score of -0.04 plus the weight 3.0; the transcript's words, which are
    // not planted, score about -140, and a phrase with spaces adds the multi-word tag.
    EXPECT_EQ(won.reason, "CTC-vs-CTC (multi-word): 'Kubernetes'=2.96 > 'cube er netes'=-140.03");
    // The transcript already says the term: equal scores keep its words.
    const auto tie = r.evaluateCTCMatch(candidate("kubernetes", 0.0, 2.0), plantedAt(10), kFrame, 0.0f, kMargin);
    EXPECT_EQ(tie.originalScore, tie.boostedVocabScore);
    EXPECT_FALSE(tie.shouldReplace);
    EXPECT_EQ(tie.reason, "CTC-vs-CTC: 'Kubernetes'=-0.04 > 'kubernetes'=-0.04");
}

TEST(CtcMatchEvaluationTest, theContinuingTokensWinOnlyWithABetterScore) {
    const VocabularyRescorer r = tinyRescorer({}, false, kFixedWeight);
    // The candidate carries the plain ids, but the frames hold the continuing ids; the full
    // own-entry score shows that the continuing form is tried as well and the better one is kept.
    const auto continuing = r.evaluateCTCMatch(candidate("cube", 0.0, 2.0), plantedAt(10, kKubernetesContinuingIds),
                                               kFrame, 3.0f, kMargin);
    EXPECT_NEAR(continuing.boostedVocabScore, ownEntry() + 3.0f, 1e-4f);
    // The weight follows the winning tokens' count: 4 continuing pieces, not the 2 given ids.
    const VocabularyRescorer adaptive = tinyRescorer({});
    const auto byCount = adaptive.evaluateCTCMatch(candidate("cube", 0.0, 2.0, "Kubernetes", {2, 3}),
                                                   plantedAt(10, kKubernetesContinuingIds), kFrame, 3.0f, kMargin);
    EXPECT_NEAR(byCount.boostedVocabScore, ownEntry() + 3.0f * (1.0f + 0.3f * std::log2(4.0f / 3.0f)), 1e-4f);
}

TEST(CtcMatchEvaluationTest, capitalAndUnscorableCases) {
    const VocabularyRescorer r = tinyRescorer({}, false, kFixedWeight);
    // A phrase starting with a capital letter gets the term with its first letter raised; a
    // lower-case phrase gets the term as written.
    EXPECT_EQ(r.evaluateCTCMatch(candidate("Hello there", 0.0, 2.0, "kubernetes"), plantedAt(10), kFrame, 3.0f, kMargin)
                  .replacement,
              "Kubernetes");
    EXPECT_EQ(r.evaluateCTCMatch(candidate("hello there", 0.0, 2.0, "kubernetes"), plantedAt(10), kFrame, 3.0f, kMargin)
                  .replacement,
              "kubernetes");

    CustomVocabularyContext vocabulary;
    // A rescorer built with a null tokenizer and empty models cannot score the transcript's words.
    const VocabularyRescorer noTokenizer(CtcKeywordSpotter(CtcModels{}, testsupport::kCtcBlankId), vocabulary, nullptr,
                                         {}, false);
    const auto unscored = noTokenizer.evaluateCTCMatch(candidate("cube", 0.0, 2.0), plantedAt(10), kFrame, 3.0f, kMargin);
    EXPECT_FALSE(unscored.shouldReplace);
    // Without a tokenizer the transcript gets minus infinity, yet the term is not applied, and the
    // term's score carries no weight.
    EXPECT_EQ(unscored.originalScore, -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(unscored.boostedVocabScore, ownEntry(), 1e-4f);
    EXPECT_EQ(unscored.reason, "No tokenizer available");
}

}  // namespace
}  // namespace sonalith
