/*
 * Checks VBx clustering at two levels: the static runVBx routine, called with explicit counts,
 * start responsibilities and parameters, and the VBxClustering object, whose refine and
 * refineWithConstraints take feature rows plus warm-start labels. A seeded two-group data set
 * drives the evidence and iteration checks. Degenerate inputs are checked against the OfflineVBx
 * log, and speaker-count bounds against a KMeans reclustering of the same rows.
 */
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Start values within a few units in the last place of the published figures.
void expectWithinRounding(double actual, double expected) { EXPECT_NEAR(actual, expected, 8 * std::abs(expected) * 2.2e-16); }

TEST(VBxRun, oneHotStartsAreSmoothed) {
    const std::vector<double> features(4, 0.0);
    // Two frames, two dimensions and two speakers with one-hot starts. With the seventh argument
    // at zero no ELBO is recorded, so the gamma read here is the smoothed start alone. Each row
    // still sums to one: 0.9990889488055994 + 0.0009110511944006454 = 1. The 0.07 and 0.8 equal
    // the default warm-start Fa and Fb.
    const auto two = VBxClustering::runVBx(features, 2, 2, {1, 1}, {1, 0, 0, 1}, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    expectWithinRounding(two.gamma[0], 0.9990889488055994);
    expectWithinRounding(two.gamma[1], 0.0009110511944006454);
    expectWithinRounding(two.gamma[3], 0.9990889488055994);
    // The two starts mirror each other, so the speaker weights come out equal.
    EXPECT_THAT(two.pi, ElementsAre(0.5, 0.5));
    EXPECT_TRUE(two.elbos.empty());

    // One frame over three speakers. The start on the middle speaker is smoothed to
    // 0.998179556128762, and the other two share the rest equally: 2 × 0.0009102219356190301 makes
    // the row sum to one.
    const auto three = VBxClustering::runVBx(features, 1, 2, {1, 1}, {0, 1, 0}, 3, 0, 1e-4, 0.07, 0.8, 7.0);
    expectWithinRounding(three.gamma[0], 0.0009102219356190301);
    expectWithinRounding(three.gamma[1], 0.998179556128762);
    expectWithinRounding(three.gamma[2], 0.0009102219356190301);
}

// 1 << 31 is 2147483648, one past the largest 32-bit signed value. Argument positions two, three
// and six are checked as frame count, feature dimension and speaker count. Each throws before the
// empty feature vector is read.
TEST(VBxRun, countsOutsideThirtyTwoBitsFail) {
    EXPECT_THAT([] { VBxClustering::runVBx({}, int64_t{1} << 31, 1, {1}, {}, 1, 1, 1e-4, 0.07, 0.8, 7.0); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: VBx frame count exceeds supported range")));
    EXPECT_THAT([] { VBxClustering::runVBx({}, 1, 1, {1}, {}, int64_t{1} << 31, 1, 1e-4, 0.07, 0.8, 7.0); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: VBx speaker count exceeds supported range")));
    EXPECT_THAT([] { VBxClustering::runVBx({}, 1, int64_t{1} << 31, {1}, {}, 1, 1, 1e-4, 0.07, 0.8, 7.0); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: VBx feature dimension exceeds supported range")));
}

// Two groups of 20 frames around opposite points in 6 dimensions, warm-started with one
// wrong label in each group.
struct TwoClusters {
    std::vector<std::vector<double>> rows;
    std::vector<int64_t> labels;
};

TwoClusters twoClusters() {
    // A fixed seed, so the rows are the same on every run.
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0.0, 0.3);
    TwoClusters data;
    for (int i = 0; i < 40; ++i) {
        const double centre = i < 20 ? 2.0 : -2.0;
        std::vector<double> row(6);
        for (double& x : row) x = centre + noise(random);
        data.rows.push_back(row);
        // Frames below 20 start as 0 and the rest as 1, except frames 3 and 25, which start
        // flipped. For i = 3, true != true gives label 1; for i = 25, false != true gives 0.
        data.labels.push_back((i < 20) != (i == 3 || i == 25) ? 0 : 1);
    }
    return data;
}

// A default config with only the VBx iteration cap and convergence tolerance replaced.
OfflineDiarizerConfig iterations(int64_t count, double tolerance) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = count;
    config.vbx.convergenceTolerance = tolerance;
    return config;
}

TEST(VBxClustering, evidenceNeverFallsAndGroupsAreFound) {
    const TwoClusters data = twoClusters();
    // A tolerance of 1e-12 keeps the run going for many iterations, and a psi of six ones matches
    // the six feature dimensions.
    const VBxOutput output = VBxClustering(iterations(50, 1e-12), std::vector<double>(6, 1.0)).refine(data.rows, data.labels);
    ASSERT_GE(output.elbos.size(), 2u);
    // Each ELBO may dip below the previous one by at most a relative 1e-9, to allow for rounding.
    for (size_t i = 1; i < output.elbos.size(); ++i) {
        EXPECT_GE(output.elbos[i], output.elbos[i - 1] - 1e-9 * std::abs(output.elbos[i - 1])) << i;
    }
    // Both flipped frames end in their true group. Centroids stay empty because no KMeans
    // reclustering took place.
    ASSERT_EQ(output.hardClusters.size(), 1u);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(output.hardClusters[0][i], i < 20 ? 0 : 1) << i;
    EXPECT_EQ(output.numClusters, 2);
    EXPECT_NEAR(output.pi[0] + output.pi[1], 1.0, 1e-12);
    EXPECT_TRUE(output.centroids.empty());
}

TEST(VBxClustering, iterationCountsAndConvergence) {
    const TwoClusters data = twoClusters();
    const std::vector<double> psi(6, 1.0);
    // A cap of one iteration yields exactly one ELBO.
    EXPECT_EQ(VBxClustering(iterations(1, 1e-4), psi).refine(data.rows, data.labels).elbos.size(), 1u);
    // Any change counts as converged: the run stops at its second iteration.
    EXPECT_EQ(VBxClustering(iterations(20, 1e300), psi).refine(data.rows, data.labels).elbos.size(), 2u);
}

TEST(VBxClustering, degenerateInputs) {
    testing::LogRecorder log("OfflineVBx");
    const VBxClustering vbx(OfflineDiarizerConfig(), {1.0, 1.0});
    // Empty input returns empty output without writing a log line.
    const VBxOutput none = vbx.refine({}, {});
    EXPECT_TRUE(none.gamma.empty() && none.pi.empty() && none.elbos.empty());
    EXPECT_EQ(none.numClusters, 0);
    EXPECT_TRUE(log.take().empty());
    // One frame with zero dimensions is refused with an error line and an empty gamma.
    EXPECT_TRUE(vbx.refine({{}}, {0}).gamma.empty());
    EXPECT_THAT(log.take(), ElementsAre("ERROR VBx received empty feature vectors"));
    // A psi of another length falls back to identity with one warning.
    const VBxOutput fallback = vbx.refine({{1, 2, 3}, {3, 2, 1}}, {0, 1});
    EXPECT_EQ(fallback.gamma.size(), 2u);
    const auto lines = log.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN PLDA psi dimension (2) mismatches rho dimension (3); falling back to identity"),
              1);
}

TEST(VBxClustering, boundsOutsideTheCountReclusterWithKMeans) {
    std::vector<std::vector<double>> rows;
    std::vector<int64_t> labels;
    for (int i = 0; i < 12; ++i) {
        // Three corner patterns cycle: i % 3 == 0 gives (3, -3), 1 gives (-3, 3) and 2 gives (-3,
        // -3). The labels follow the same cycle, so VBx starts from three clusters.
        rows.push_back({i % 3 == 0 ? 3.0 : -3.0, i % 3 == 1 ? 3.0 : -3.0});
        labels.push_back(i % 3);
    }
    const VBxClustering vbx(OfflineDiarizerConfig(), {1.0, 1.0});
    // Bounds that demand two speakers disagree with the three found, so the rows are reclustered
    // into two centroids. originalClusterCount keeps VBx's count of 3.
    const VBxOutput adjusted = vbx.refineWithConstraints(rows, rows, labels, SpeakerCountConstraints{2, 2, 2});
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 3);
    EXPECT_EQ(adjusted.numClusters, 2);
    EXPECT_EQ(adjusted.centroids.size(), 2u);
    ASSERT_EQ(adjusted.hardClusters.size(), 1u);
    // The assignment must equal a direct KMeans run with the same arguments, so the reclustering
    // is reproducible for these inputs.
    EXPECT_EQ(adjusted.hardClusters[0], KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 10, 0).clusters);

    // Three clusters lie within the bounds 1 and 5, so VBx's result is kept and no centroids are
    // made.
    const VBxOutput kept = vbx.refineWithConstraints(rows, rows, labels, SpeakerCountConstraints{std::nullopt, 1, 5});
    EXPECT_FALSE(kept.wasAdjusted);
    EXPECT_EQ(kept.numClusters, 3);
    EXPECT_TRUE(kept.centroids.empty());
}

}  // namespace
}  // namespace sonalith
