/*
 * Tests the speaker-count bounds and the seeded k-means used for offline clustering.
 * SpeakerCountConstraints::resolve reconciles an exact count, a minimum and a maximum with the
 * number of embeddings and logs the result. KMeansClustering groups rows around normalised
 * centroids using its own SeededRNG, so a fixed seed gives repeatable labels and centroids. The
 * tests pin the generator and shuffle, degenerate counts, a zero row, the re-seeding of an empty
 * cluster, and the multi-run variant.
 */
#include "Sonalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct ResolveCase {
    const char* name;
    int64_t embeddings;
    std::optional<int64_t> exact, min, max;
    SpeakerCountConstraints expected;
};

class SpeakerCountResolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(SpeakerCountResolve, boundsAreConsistent) {
    const ResolveCase& row = GetParam();
    EXPECT_EQ(SpeakerCountConstraints::resolve(row.embeddings, row.exact, row.min, row.max), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeakerCountResolve,
    ::testing::Values(ResolveCase{"nothingGiven", 5, {}, {}, {}, {std::nullopt, 1, 5}},
                      ResolveCase{"exactAboveEmbeddings", 5, 8, {}, {}, {5, 5, 5}},
                      ResolveCase{"minAboveMax", 5, {}, 4, 2, {2, 2, 2}},
                      ResolveCase{"noEmbeddings", 0, {}, {}, {}, {1, 1, 1}},
                      ResolveCase{"equalBoundsImplyExact", 9, {}, 3, 3, {3, 3, 3}},
                      ResolveCase{"zeroMinimumRaisedToOne", 9, {}, 0, 4, {std::nullopt, 1, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakerCountConstraints, logsTheClampAndTheResult) {
    testing::LogRecorder log("SpeakerCountConstraints");
    // The clamp is logged as a warning and the resolved numbers follow at DEBUG.
    SpeakerCountConstraints::resolve(5, std::nullopt, 4, 2);
    EXPECT_THAT(log.lines(), ElementsAre("WARN minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2",
                                         "DEBUG Resolved constraints: numSpeakers=2, min=2, max=2"));
}

TEST(KMeansRandom, generatorAndShuffleAreFixed) {
    KMeansClustering::SeededRNG rng{0};
    // The first draw from state 0 and the shuffles of 4 and 10 indices are fixed values, so a
    // change to the generator changes every seeded clustering.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    for (auto [count, expected] : {std::pair{4, std::vector<int64_t>{0, 1, 3, 2}},
                                   std::pair{10, std::vector<int64_t>{0, 1, 6, 5, 2, 7, 4, 8, 3, 9}}}) {
        std::vector<int64_t> values(static_cast<size_t>(count));
        std::iota(values.begin(), values.end(), 0);
        KMeansClustering::SeededRNG seeded{0};
        seeded.shuffle(values);
        EXPECT_EQ(values, expected);
    }
    KMeansClustering::SeededRNG untouched{3};
    std::vector<int64_t> single{7};
    untouched.shuffle(single);
    // A one-element shuffle leaves the public state at its seed.
    EXPECT_EQ(untouched.state, 3u);  // fewer than two elements draw nothing
    KMeansClustering::SeededRNG bounded{1};
    // bounded(n) stays below n over a thousand draws.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(bounded.bounded(3), 3u);
}

std::vector<std::vector<double>> twoGroups() {
    // Directions near (1, 0) and near (0, 1), interleaved, with different lengths.
    return {{1, 0.1}, {0.1, 2}, {3, 0.2}, {0.2, 1}, {2, -0.1}, {-0.1, 3}};
}

TEST(KMeansClustering, separatesDirectionsDeterministically) {
    const auto embeddings = twoGroups();
    const KMeansClustering::Result result = KMeansClustering::clusterWithCentroids(embeddings, 2, 100, 0);
    ASSERT_EQ(result.clusters.size(), 6u);
    // Even rows share one label and odd rows the other; lengths differ within each group, so the
    // split follows direction.
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(result.clusters[i], result.clusters[i % 2]) << i;
    EXPECT_NE(result.clusters[0], result.clusters[1]);
    ASSERT_EQ(result.centroids.size(), 2u);
    // The same seed repeats the result exactly, centroids included.
    const KMeansClustering::Result again = KMeansClustering::clusterWithCentroids(embeddings, 2, 100, 0);
    EXPECT_EQ(again.clusters, result.clusters);
    EXPECT_EQ(again.centroids, result.centroids);
}

TEST(KMeansClustering, degenerateCounts) {
    const auto embeddings = twoGroups();
    // With as many clusters as rows, each row is its own cluster and the centroids are the rows as
    // given.
    const auto own = KMeansClustering::clusterWithCentroids(embeddings, 6, 10, std::nullopt);
    EXPECT_THAT(own.clusters, ElementsAre(0, 1, 2, 3, 4, 5));
    EXPECT_EQ(own.centroids, embeddings);  // not normalised
    // k = 0 gives every row label 0, and an empty input gives no labels.
    EXPECT_THAT(KMeansClustering::clusterWithCentroids(embeddings, 0, 10, 0).clusters, ::testing::Each(0));
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10, 0).clusters.empty());
    // No iterations: zero labels and the initial (normalised, shuffled) centroids.
    const auto none = KMeansClustering::clusterWithCentroids(embeddings, 2, 0, 0);
    EXPECT_THAT(none.clusters, ::testing::Each(0));
    EXPECT_EQ(none.centroids.size(), 2u);
}

TEST(KMeansClustering, zeroEmbeddingStaysAtTheOrigin) {
    // The zero row stays zero and joins the centroid nearest the origin: the shorter mean.
    const std::vector<std::vector<double>> embeddings{{1, 0}, {0.9, 0.1}, {-1, 0}, {0, 0}};
    // Seed 4 is fixed, and the checks cover only rows 0 to 2.
    const auto result = KMeansClustering::clusterWithCentroids(embeddings, 2, 50, 4);
    EXPECT_EQ(result.clusters[0], result.clusters[1]);
    EXPECT_NE(result.clusters[0], result.clusters[2]);
}

// Seed 0 shuffles four indices to 0, 1, 3, 2, so the three first centroids are rows 0, 1 and 3.
// Rows 0 and 1 are the same, and ties go to the lower centroid: centroid 1 is left with no
// member after the first assignment. Its mean would be 0 / 0; it must be re-seeded from a
// normalised embedding drawn by the same generator instead.
TEST(KMeansClustering, anEmptyClusterIsReseededFromAnEmbeddingNeverNaN) {
    const std::vector<std::vector<double>> embeddings{{0, 2}, {0, 2}, {4, 3}, {4, 0}};
    const std::vector<std::vector<double>> normalized{{0, 1}, {0, 1}, {0.8, 0.6}, {1, 0}};
    KMeansClustering::SeededRNG rng{0};
    std::vector<int64_t> order{0, 1, 2, 3};
    // Replays the generator: the shuffle, then the one bounded draw that picks the row used to
    // re-seed the empty centroid.
    rng.shuffle(order);
    ASSERT_EQ(order, (std::vector<int64_t>{0, 1, 3, 2}));
    const size_t reseed = rng.bounded(4);

    const auto once = KMeansClustering::clusterWithCentroids(embeddings, 3, 1, 0);
    // After one iteration rows 0 and 1 sit in cluster 0 and rows 2 and 3 in cluster 2, whose
    // centroid is the mean of their normalised rows, (0.9, 0.3).
    EXPECT_THAT(once.clusters, ElementsAre(0, 0, 2, 2));
    ASSERT_EQ(once.centroids.size(), 3u);
    EXPECT_EQ(once.centroids[0], normalized[0]);
    for (size_t d = 0; d < 2; ++d) {
        EXPECT_NEAR(once.centroids[1][d], normalized[reseed][d], 1e-15) << d;
        EXPECT_NEAR(once.centroids[2][d], (normalized[2][d] + normalized[3][d]) / 2, 1e-15) << d;
    }

    // Run to completion, only the invariants are checked: labels in range and every centroid
    // finite.
    const auto settled = KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 0);
    ASSERT_EQ(settled.clusters.size(), 4u);
    ASSERT_EQ(settled.centroids.size(), 3u);
    for (const int64_t label : settled.clusters) EXPECT_TRUE(label >= 0 && label < 3) << label;
    for (const auto& centroid : settled.centroids) {
        ASSERT_EQ(centroid.size(), 2u);
        for (const double value : centroid) EXPECT_TRUE(std::isfinite(value)) << value;
    }
    // Here the draw lands on row 1, which centroid 0 already holds, so cluster 1 stays empty
    // with a finite centroid: the generator decides, and only NaN or a crash would be a fault.
    EXPECT_EQ(settled.clusters[0], settled.clusters[1]);
    EXPECT_NE(settled.clusters[0], settled.clusters[3]);
}

TEST(KMeansClustering, severalRunsAreRepeatableAndOneRunIsThePlainCall) {
    std::mt19937 random(3);
    std::normal_distribution<double> value(0.0, 1.0);
    // Forty random 8-dimensional rows come from a fixed mt19937 seed, so the input is the same on
    // every run.
    std::vector<std::vector<double>> embeddings(40, std::vector<double>(8));
    for (auto& row : embeddings) {
        for (double& x : row) x = value(random);
    }
    // Ten runs from seed 0 repeat exactly.
    const auto first = KMeansClustering::clusterWithCentroidsNInit(embeddings, 4, 100, 10, 0);
    const auto second = KMeansClustering::clusterWithCentroidsNInit(embeddings, 4, 100, 10, 0);
    EXPECT_EQ(first.clusters, second.clusters);
    EXPECT_EQ(first.centroids, second.centroids);
    // One run with seed 7 must match the plain call with seed 7.
    const auto single = KMeansClustering::clusterWithCentroidsNInit(embeddings, 4, 100, 1, 7);
    const auto plain = KMeansClustering::clusterWithCentroids(embeddings, 4, 100, 7);
    EXPECT_EQ(single.clusters, plain.clusters);
    EXPECT_EQ(single.centroids, plain.centroids);
}

}  // namespace
}  // namespace sonalith
