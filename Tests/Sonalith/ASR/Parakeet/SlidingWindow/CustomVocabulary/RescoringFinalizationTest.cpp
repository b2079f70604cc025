// Ranking and applying accepted replacements, and the stopword and short-word rules.
#include "RescorerFixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using rescorerfixtures::tinyRescorer;
using rescorerfixtures::wordsAt;
using Pending = VocabularyRescorer::PendingReplacement;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// The candidate's phrase is named after its first index, so the test can see which span won. The
// rescoring result carries fixed scores (-9 original, -1.5 replacement) and a reason built from
// the replacement. The trailing similarity is the value used for ranking.
Pending pending(std::vector<int64_t> span, float similarity, std::string replacement) {
    VocabularyRescorer::CTCMatchCandidate candidate;
    candidate.originalPhrase = "span" + std::to_string(span.front());
    candidate.vocabTerm = replacement;
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<int64_t>(span.size());
    candidate.spanIndices = std::move(span);
    return {candidate, {true, -9.0f, -1.5f, replacement, "why " + replacement}, similarity};
}

struct Finalized {
    VocabularyRescorer::RescoreOutput output;
    std::set<int64_t> replacedIndices;
};

// Finalizes against eight words, w0 to w7, each 0.1 s long. replacedIndices collects every word
// index covered by an applied replacement.
Finalized finalize(std::vector<Pending> pendings) {
    std::vector<VocabularyRescorer::WordTiming> words =
        wordsAt({"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}, 0.0, 0.1);
    Finalized result;
    std::vector<VocabularyRescorer::RescoringResult> replacements;
    result.output = VocabularyRescorer::finalizeReplacements(std::move(pendings), words, result.replacedIndices, replacements);
    return result;
}

TEST(RescoringFinalizationTest, noPendingReplacementsJoinsTheWords) {
    // With nothing pending, the words are joined by single spaces and the output is not marked as
    // modified.
    const Finalized result = finalize({});
    EXPECT_EQ(result.output.text, "w0 w1 w2 w3 w4 w5 w6 w7");
    EXPECT_THAT(result.output.replacements, IsEmpty());
    EXPECT_FALSE(result.output.wasModified);
}

TEST(RescoringFinalizationTest, aSpanCollapsesIntoItsFirstWord) {
    // The whole span 4–6 becomes one word, and the result carries over the pending candidate's
    // phrase, scores and reason.
    const Finalized result = finalize({pending({4, 5, 6}, 0.8f, "Kubernetes")});
    EXPECT_EQ(result.output.text, "w0 w1 w2 w3 Kubernetes w7");
    EXPECT_THAT(result.replacedIndices, ElementsAre(4, 5, 6));
    ASSERT_EQ(result.output.replacements.size(), 1u);
    const VocabularyRescorer::RescoringResult& applied = result.output.replacements[0];
    EXPECT_EQ(applied.originalWord, "span4");
    EXPECT_EQ(applied.originalScore, -9.0f);
    EXPECT_EQ(applied.replacementWord, "Kubernetes");
    EXPECT_EQ(applied.replacementScore, -1.5f);
    EXPECT_TRUE(applied.shouldReplace);
    EXPECT_EQ(applied.reason, "why Kubernetes");
    EXPECT_TRUE(result.output.wasModified);
}

TEST(RescoringFinalizationTest, rankingDecidesWhichOfOverlappingSpansWins) {
    // 0.86 and 0.87 share bucket 17: the shorter span ranks first and takes word 2.
    Finalized result = finalize({pending({1, 2}, 0.86f, "Pair"), pending({2}, 0.87f, "One")});
    EXPECT_EQ(result.output.text, "w0 w1 One w3 w4 w5 w6 w7");
    EXPECT_THAT(result.output.replacements, ElementsAre(Field(&VocabularyRescorer::RescoringResult::replacementWord, "One")));
    // 0.874 and 0.876 fall in buckets 17 and 18: the higher bucket wins whatever the spans.
    result = finalize({pending({2}, 0.874f, "One"), pending({1, 2}, 0.876f, "Pair")});
    // "Pair" takes words 1 and 2, so "One" overlaps it and is dropped. w2 disappears from the
    // text.
    EXPECT_EQ(result.output.text, "w0 Pair w3 w4 w5 w6 w7");
    // Equal buckets and spans: the higher similarity first; then the order found.
    result = finalize({pending({3}, 0.81f, "Low"), pending({3}, 0.82f, "High"), pending({5}, 0.9f, "A"),
                       pending({5}, 0.9f, "B")});
    // "High" beats "Low" on word 3. "A" and "B" tie completely, so "A", found first, takes word 5.
    EXPECT_EQ(result.output.text, "w0 w1 w2 High w4 A w6 w7");
}

TEST(RescoringFinalizationTest, disjointSpansAreAllAppliedInRankOrder) {
    // The text follows word positions, but the replacement list follows rank order: 0.95 comes
    // before 0.6.
    const Finalized result = finalize({pending({0}, 0.6f, "First"), pending({6, 7}, 0.95f, "Second")});
    EXPECT_EQ(result.output.text, "First w1 w2 w3 w4 w5 Second");
    EXPECT_THAT(result.output.replacements,
                ElementsAre(Field(&VocabularyRescorer::RescoringResult::replacementWord, "Second"),
                            Field(&VocabularyRescorer::RescoringResult::replacementWord, "First")));
}

TEST(RescoringRulesTest, stopwordSets) {
    // The counts pin down both sets, so adding or removing a word breaks this test.
    EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122u);
    EXPECT_EQ(VocabularyRescorer::multiWordStopwords().size(), 83u);
    for (const char* both : {"the", "it", "could", "why"}) {
        EXPECT_TRUE(VocabularyRescorer::stopwords().contains(both)) << both;
        EXPECT_TRUE(VocabularyRescorer::multiWordStopwords().contains(both)) << both;
    }
    // These words count as stopwords for a single word only.
    for (const char* single : {"go", "very", "thought", "last"}) {
        EXPECT_TRUE(VocabularyRescorer::stopwords().contains(single)) << single;
        EXPECT_FALSE(VocabularyRescorer::multiWordStopwords().contains(single)) << single;
    }
    EXPECT_FALSE(VocabularyRescorer::stopwords().contains("The"));  // compared in normal form
}

TEST(RescoringRulesTest, stopwordAndLengthRules) {
    const VocabularyRescorer r = tinyRescorer({});
    // A lone stopword span is skipped outright.
    EXPECT_TRUE(r.checkStopwordRules("the", 1, {"the"}, "Kubernetes", 0.5f).shouldSkip);
    const auto cube = r.checkStopwordRules("cube", 1, {"cube"}, "Kubernetes", 0.5f);
    EXPECT_FALSE(cube.shouldSkip);
    EXPECT_FLOAT_EQ(cube.adjustedMinSimilarity, 0.5f);
    // A two-word span that starts with "of" raises a 0.6 floor to 0.85. "very", which is absent
    // from the multi-word set, leaves 0.6 as it is. A floor already at 0.9 is kept, not lowered.
    const auto ofThe = r.checkStopwordRules("of", 2, {"of", "cube"}, "Kubernetes", 0.6f);
    EXPECT_FALSE(ofThe.shouldSkip);
    EXPECT_FLOAT_EQ(ofThe.adjustedMinSimilarity, 0.85f);
    EXPECT_FLOAT_EQ(r.checkStopwordRules("very", 2, {"very", "good"}, "x", 0.6f).adjustedMinSimilarity, 0.6f);
    EXPECT_FLOAT_EQ(r.checkStopwordRules("of", 2, {"of", "the"}, "x", 0.9f).adjustedMinSimilarity, 0.9f);

    // When the third argument is below 0.5 (0.3 or 0.4 here), a 0.5 floor rises to 0.8 and a
    // higher floor such as 0.9 is kept. At 0.5 or above the floor is unchanged.
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("cat", "category", 0.3f, 0.5f), 0.8f);
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("cat", "category", 0.3f, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("cats", "cat", 0.7f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("table", "tablespoon", 0.5f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("kube", "Kubernetes", 0.4f, 0.5f), 0.8f);
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("kubernets", "Kubernetes", 0.9f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("ab", "", 0.0f, 0.5f), 0.5f);  // no ratio, no rule
}

}  // namespace
}  // namespace sonalith
