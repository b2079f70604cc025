/*
 * Tests for the helpers that turn VBx clustering output into speaker centroids and labels.
 * Training rows are chosen by finiteness. computeCentroids takes the first rule that applies:
 * k-means centroids, then responsibility-weighted means, then means per initial cluster.
 * Embeddings are assigned to centroids by cosine similarity, and a grid of chunks by speakers is
 * built for the assignments. The public chunk embeddings carry 1-based speaker labels.
 */
#include "Sonalith/Diarizer/Offline/Core/SpeakerCentroids.hpp"

#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using testsupport::kInfinityFloat;
using testsupport::kNaNFloat;

using ::testing::ElementsAre;

TimedEmbedding timed(std::vector<float> embedding, int64_t chunk = 0, int64_t slot = 0) {
    TimedEmbedding value;
    value.chunkIndex = chunk;
    value.speakerIndex = slot;
    value.embedding256 = std::move(embedding);
    return value;
}

// Only index 1 is fully finite. When no embedding is finite, all indices are kept, and an empty
// embedding counts as finite.
TEST(TrainingSelection, keepsFiniteEmbeddingsOrAllWhenNoneIs) {
    EXPECT_THAT(selectTrainingEmbeddings({timed({1, kNaNFloat}), timed({0.5f, 0.5f}), timed({kInfinityFloat, 0})}), ElementsAre(1));
    EXPECT_THAT(selectTrainingEmbeddings({timed({kNaNFloat}), timed({kInfinityFloat}), timed({-kInfinityFloat})}), ElementsAre(0, 1, 2));
    EXPECT_THAT(selectTrainingEmbeddings({timed({})}), ElementsAre(0));
    EXPECT_TRUE(selectTrainingEmbeddings({}).empty());
}

struct CentroidCase {
    const char* name;
    VBxOutput vbx;
    std::vector<int64_t> initialClusters;
    std::vector<std::vector<double>> expected;
};

class CentroidRules : public ::testing::TestWithParam<CentroidCase> {};

// Three 2-D training rows shared by the table; the expected centroids below are traced from them.
const std::vector<std::vector<double>> kTraining{{1, 0}, {0, 2}, {3, 3}};

TEST_P(CentroidRules, firstApplicableRuleDecides) {
    EXPECT_EQ(computeCentroids(kTraining, GetParam().vbx, GetParam().initialClusters), GetParam().expected);
}

VBxOutput vbxOutput(std::vector<std::vector<double>> gamma, std::vector<double> pi, bool adjusted = false,
                    std::vector<std::vector<double>> centroids = {}) {
    VBxOutput output;
    output.gamma = std::move(gamma);
    output.pi = std::move(pi);
    output.wasAdjusted = adjusted;
    output.centroids = std::move(centroids);
    return output;
}

// In adjustedWithoutCentroids, speaker 1 has responsibilities {0,1,1}, giving ({0,2}+{3,3})/2 =
// {1.5,2.5}. In the cluster cases, ids {3,1,3} give cluster 1 = {0,2} and cluster 3 =
// mean({1,0},{3,3}) = {2,1.5}. Clusters are ordered by id, and ids that are never used get no
// centroid.
INSTANTIATE_TEST_SUITE_P(
    Table, CentroidRules,
    ::testing::Values(
        CentroidCase{"kMeansCentroidsWhenAdjusted", vbxOutput({{1}, {1}, {1}}, {1}, true, {{9, 9}}), {0, 0, 0}, {{9, 9}}},
        // Adjusted without centroids: the responsibilities are tried next.
        CentroidCase{"adjustedWithoutCentroids", vbxOutput({{1, 0}, {0, 1}, {0, 1}}, {0.4, 0.6}, true), {0, 0, 0},
                     {{1, 0}, {1.5, 2.5}}},
        // A speaker weight not above 1e-7 gets no centroid; an all-zero column gives zeros.
        CentroidCase{"lightSpeakerDropped",
                     vbxOutput({{1, 0, 0}, {0, 0.5, 0}, {0, 0.5, 0}}, {0.6, 1e-7, 0.4}), {0, 0, 0}, {{1, 0}, {0, 0}}},
        CentroidCase{"noWeightyCluster", vbxOutput({{1}, {1}, {1}}, {1e-8}), {3, 1, 3}, {{0, 2}, {2, 1.5}}},
        CentroidCase{"noResponsibilities", VBxOutput{}, {3, 1, 3}, {{0, 2}, {2, 1.5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Centroids, clusterMeansAndFallback) {
    // No training rows give no centroids. Two cluster ids for three rows give no centroids either.
    EXPECT_TRUE(computeCentroids({}, vbxOutput({{1}}, {1}), {}).empty());
    EXPECT_TRUE(computeCentroidsFromClusters(kTraining, {0, 1}).empty());  // counts differ
    // The sum is scaled by 1 / count, which is one ulp away from dividing 5 by 3.
    EXPECT_EQ(computeFallbackCentroids(kTraining),
              (std::vector<std::vector<double>>{{4.0 * (1.0 / 3.0), 5.0 * (1.0 / 3.0)}}));
    EXPECT_TRUE(computeFallbackCentroids({}).empty());
}

TEST(Assignment, highestCosineWinsAndTiesGoLow) {
    const std::vector<std::vector<double>> centroids{{1, 0}, {0, 1}, {1, 0}};
    // {1,1} scores the same against all three centroids and {2,0.1} ties between 0 and 2, so both
    // take the lowest index, 0.
    EXPECT_THAT(assignEmbeddings({{2, 0.1}, {0.1, 5}, {1, 1}}, centroids), ElementsAre(0, 1, 0));
    // Non-finite and zero features score NaN or 0 everywhere and stay at index 0.
    EXPECT_THAT(assignEmbeddings({{std::nan(""), 1}, {INFINITY, 0}, {0, 0}}, {{0, 1}, {1, 0}}), ElementsAre(0, 0, 0));
    // With no centroids, every embedding keeps the default index 0; with no embeddings, the result
    // is empty.
    EXPECT_THAT(assignEmbeddings({{1, 2}}, {}), ElementsAre(0));
    EXPECT_TRUE(assignEmbeddings({}, centroids).empty());
}

TEST(ChunkAssignments, gridOfSpeakersPerWindowAndSlot) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    // The cells start at -2. (0,1) gets cluster 1 and (1,2) ends at cluster 2. (0,0) was given
    // cluster 3, so it stays -2.
    const std::vector<TimedEmbedding> embeddings{timed({}, 0, 1), timed({}, 1, 2), timed({}, 1, 2), timed({}, 2, 0),
                                                 timed({}, 0, 0)};
    // The second embedding of slot (1, 2) overwrites the first; chunk 2 does not exist; speaker 3
    // equals the cluster count and is skipped.
    EXPECT_THAT(buildChunkAssignments(segmentation, embeddings, {1, 0, 2, 1, 3}, 3),
                ElementsAre(ElementsAre(-2, 1, -2), ElementsAre(-2, -2, 2)));
}

TEST(PublicChunkEmbeddings, labelsFromOneAndLengthMismatch) {
    TimedEmbedding value = timed({0.5f}, 4, 2);
    value.startTime = 1.0;
    value.endTime = 2.5;
    value.rho128 = {0.25};
    testing::LogRecorder log("OfflineDiarizer");
    const AppLogger logger("OfflineDiarizer");
    // Cluster 0 becomes "S1" and cluster 9 becomes "S10". The remaining fields are copied from the
    // timed embedding unchanged.
    const std::vector<ChunkEmbedding> result = buildPublicChunkEmbeddings({value, value}, {0, 9}, logger);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].speakerId, "S1");
    EXPECT_EQ(result[1].speakerId, "S10");
    EXPECT_EQ(result[0].chunkIndex, 4);
    EXPECT_EQ(result[0].speakerIndex, 2);
    EXPECT_DOUBLE_EQ(result[0].startTimeSeconds, 1.0);
    EXPECT_DOUBLE_EQ(result[0].endTimeSeconds, 2.5);
    EXPECT_THAT(result[0].embedding256, ElementsAre(0.5f));
    EXPECT_THAT(result[0].rho128, ElementsAre(0.25));
    // When the counts differ, the result is empty and one warning with both counts is logged.
    EXPECT_TRUE(buildPublicChunkEmbeddings({value}, {}, logger).empty());
    EXPECT_THAT(log.lines(), ElementsAre("WARN buildPublicChunkEmbeddings: timedEmbeddings.count (1) != "
                                         "assignments.count (0); chunkEmbeddings will be empty"));
}

}  // namespace
}  // namespace sonalith
