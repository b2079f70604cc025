// Candidates anchored on the keyword spotter's detections, and the mapping of a detection's time
// span to transcript words.
#include "RescorerFixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using rescorerfixtures::framesOf;
using rescorerfixtures::kFrame;
using rescorerfixtures::kKubernetesIds;
using rescorerfixtures::termWithIds;
using rescorerfixtures::tinyRescorer;
using Words = std::vector<VocabularyRescorer::WordTiming>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One span-to-words case: the words with their start and end seconds, the queried span in seconds,
// and the indices expected back; `name` becomes the test name's suffix.
struct IndexCase {
    const char* name;
    Words words;
    double start;
    double end;
    std::vector<int64_t> indices;
};

class WordIndicesTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(WordIndicesTest, mapsATimeSpanToWords) {
    const IndexCase& c = GetParam();
    EXPECT_EQ(VocabularyRescorer::wordIndices(c.words, c.start, c.end), c.indices);
}

// Three back-to-back words from 1.00 s to 1.80 s: a span of 1.20 to 1.50 s touches all three,
// while 1.40 to 1.50 s lies wholly inside "eddies", index 2.
const Words kCubeAndEddies{{"cube", 1.00, 1.25}, {"and", 1.25, 1.35}, {"eddies", 1.35, 1.80}};

// In the pause case the span's midpoint is 4.0 s, and "b" (midpoint 2.5) and "c" (5.5) are both
// 1.5 s away, so the tie goes to index 1. A span before every word falls back to the nearest word,
// index 0. An empty or reversed span, or no words, gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Spans, WordIndicesTest,
    ::testing::Values(
        IndexCase{"overlappedWords", kCubeAndEddies, 1.20, 1.50, {0, 1, 2}},
        IndexCase{"oneWord", kCubeAndEddies, 1.40, 1.50, {2}},
        // In a pause: the word whose midpoint is nearest; the earlier one on a tie.
        IndexCase{"pauseNearestMidpoint", {{"a", 0, 1}, {"b", 2, 3}, {"c", 5, 6}}, 3.5, 4.5, {1}},
        IndexCase{"beforeEveryWord", kCubeAndEddies, 0.1, 0.2, {0}},
        // The run of consecutive indices stops at the first gap.
        IndexCase{"runStopsAtAGap", {{"a", 0, 1}, {"b", 0.1, 0.2}, {"c", 1.5, 2}}, 0.5, 2.0, {0}},
        IndexCase{"emptySpan", kCubeAndEddies, 1.3, 1.3, {}}, IndexCase{"reversedSpan", kCubeAndEddies, 1.5, 1.2, {}},
        IndexCase{"noWords", {}, 0.0, 1.0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Kubernetes planted from each of `firstFrames` (frame 15 is 1.20 s, so one detection spans
// 1.20 s to 1.52 s).
LogProbMatrix kubernetesFrom(const std::vector<int>& firstFrames) {
    // Each detection writes the ids 28 to 31 into four consecutive frames from its first frame, so
    // a first frame must be at most 36 to stay inside the 40 frames.
    std::vector<int> frames(40, -1);
    for (int first : firstFrames) {
        for (int k = 0; k < 4; ++k) frames[static_cast<size_t>(first + k)] = 28 + k;
    }
    return framesOf(frames);
}

// Runs only the spotter-anchored collection, for a one-term vocabulary of Kubernetes without a
// BK-tree, and returns what it appended to an empty list.
std::vector<VocabularyRescorer::PendingReplacement> rescued(const Words& words, const std::vector<int>& firstFrames = {15},
                                                            VocabularyRescorer::Config config = {}) {
    const VocabularyRescorer r = tinyRescorer({termWithIds("Kubernetes", kKubernetesIds)}, false, config);
    std::vector<VocabularyRescorer::PendingReplacement> pending;
    r.collectSpotterAnchoredCandidates(words, kubernetesFrom(firstFrames), kFrame, 4.5f, 0.5,
                                       r.buildVocabularyNormalizedSet(), pending);
    return pending;
}

// The detection at 1.20 to 1.52 s overlaps all three words, so the candidate takes indices 0 to 2
// and the words' own bounds of 1.00 and 1.80 s, not the detection's.
TEST(SpotterRescueTest, aDetectionOverWordsThatLookNothingLikeTheTerm) {
    const auto pending = rescued(kCubeAndEddies);
    ASSERT_EQ(pending.size(), 1u);
    const VocabularyRescorer::CTCMatchCandidate& candidate = pending[0].candidate;
    EXPECT_EQ(candidate.originalPhrase, "cube and eddies");
    EXPECT_EQ(candidate.vocabTerm, "Kubernetes");
    EXPECT_EQ(candidate.vocabTokens, kKubernetesIds);
    EXPECT_THAT(candidate.spanIndices, ElementsAre(0, 1, 2));
    EXPECT_EQ(candidate.spanLength, 3);
    EXPECT_EQ(candidate.spanStartTime, 1.00);
    EXPECT_EQ(candidate.spanEndTime, 1.80);
    // The similarity is the plain string similarity of the joined phrase against the lower-cased
    // term, and the candidate carries the same value.
    EXPECT_FLOAT_EQ(pending[0].similarity, VocabularyRescorer::stringSimilarity("cube and eddies", "kubernetes"));
    EXPECT_FLOAT_EQ(candidate.similarity, pending[0].similarity);
    EXPECT_TRUE(pending[0].result.shouldReplace);
    EXPECT_EQ(pending[0].result.replacement, "Kubernetes");
}

// Spans made only of stopwords are skipped, but a stopword next to another word is not. A
// five-word span is skipped and a four-word one is kept. A one-word span is held to
// spotterRescueMinSimilarity: setting it to 0.5 drops "cube", while the same value for the
// multi-word floor leaves it.
TEST(SpotterRescueTest, spansThatAreSkipped) {
    EXPECT_THAT(rescued({{"the", 1.0, 1.8}}), IsEmpty());
    EXPECT_THAT(rescued({{"of", 1.0, 1.3}, {"the", 1.3, 1.8}}), IsEmpty());
    EXPECT_EQ(rescued({{"the", 1.0, 1.3}, {"cube", 1.3, 1.8}}).size(), 1u);
    EXPECT_THAT(rescued({{"Kubernetes,", 1.0, 1.8}}), IsEmpty());  // already the term
    EXPECT_THAT(rescued({{"a1", 1.20, 1.25}, {"b2", 1.25, 1.3}, {"c3", 1.3, 1.35}, {"d4", 1.35, 1.4}, {"e5", 1.4, 1.5}}),
                IsEmpty());  // five words
    EXPECT_EQ(rescued({{"a1", 1.20, 1.25}, {"b2", 1.25, 1.3}, {"c3", 1.3, 1.35}, {"d4", 1.35, 1.6}}).size(), 1u);
    EXPECT_THAT(rescued(kCubeAndEddies, {}), IsEmpty());  // nothing spotted
    EXPECT_THAT(rescued({{"cube", 1.0, 1.8}}, {15}, {.spotterRescueMinSimilarity = 0.5f}), IsEmpty());
    EXPECT_EQ(rescued({{"cube", 1.0, 1.8}}, {15}, {.spotterRescueMultiWordMinSimilarity = 0.5f}).size(), 1u);
}

// Detections at frames 5 and 20 (0.40 s and 1.60 s) both fall inside the single 0 to 3 s word, so
// both map to index 0.
TEST(SpotterRescueTest, oneJudgementPerTermAndSpan) {
    // Two detections inside one long word: the better one is judged, the other has the same key.
    const auto pending = rescued({{"cubbie", 0.0, 3.0}}, {5, 20});
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].candidate.originalPhrase, "cubbie");
}

}  // namespace
}  // namespace sonalith
