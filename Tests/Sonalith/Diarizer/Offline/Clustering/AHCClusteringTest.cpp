/*
 * Tests agglomerative clustering of embedding rows. cluster turns a cosine-similarity threshold
 * into a Euclidean cut distance, builds a linkage with fastcluster, labels rows by cutting the
 * dendrogram, and renumbers the labels by first appearance. A table of small inputs fixes the
 * labels for empty, single, degenerate, zero, NaN and infinite rows. Further tests pin the
 * threshold conversion and its clamping logs, the logged linkage failure, and the cut and
 * relabelling on a hand-written linkage.
 */
#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "Support/LogRecorder.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using testsupport::kNaN;

using ::testing::ElementsAre;

struct LabelCase {
    const char* name;
    std::vector<std::vector<double>> embeddings;
    double threshold;
    std::vector<int64_t> labels;
};

class AHCLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(AHCLabels, cutsTheTreeAtTheThresholdDistance) {
    EXPECT_EQ(AHCClustering().cluster(GetParam().embeddings, GetParam().threshold), GetParam().labels);
}

// Rows are compared after normalisation, so {1, 1} coincides with {2, 2} and {3, 0} with {1, 0}.
// Rows holding NaN or infinity each get their own label.
INSTANTIATE_TEST_SUITE_P(
    Table, AHCLabels,
    ::testing::Values(LabelCase{"none", {}, 0.6, {}},
                      LabelCase{"one", {{1, 2}}, 0.6, {0}},
                      LabelCase{"noDimensions", {{}, {}}, 0.6, {0, 0}},
                      LabelCase{"identicalJoinBelowOne", {{1, 1}, {2, 2}}, 0.99, {0, 0}},
                      LabelCase{"orthogonalStayApart", {{1, 0}, {0, 1}}, 0.6, {0, 1}},
                      // Cut distance 0: only rows that coincide once normalised share a label.
                      LabelCase{"thresholdOneKeepsOnlyCoincidingRows", {{1, 0}, {3, 0}, {1, 0.01}}, 1.0, {0, 0, 1}},
                      // The zero row is at distance 1 from every unit row, beyond the cut of √0.8.
                      LabelCase{"zeroRowStandsApart", {{1, 0}, {0, 0}, {2, 0}}, 0.6, {0, 1, 0}},
                      LabelCase{"labelsByFirstAppearance", {{1, 0.05}, {0, 1}, {1, -0.05}, {0.05, 1}}, 0.6, {0, 1, 0, 1}},
                      LabelCase{"nanGivesSingletons", {{1, 0}, {kNaN, 1}, {1, 0}}, 0.6, {0, 1, 2}},
                      LabelCase{"infinityGivesSingletons", {{1, 0}, {INFINITY, 1}, {1, 0}}, 0.6, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AHCClustering, thresholdToDistance) {
    testing::LogRecorder log("OfflineAHC");
    const AHCClustering ahc;
    // The distance is √(2 − 2t), the gap between unit vectors with cosine t: 1 gives 0, 0.6 gives
    // √0.8, 0 gives √2 and −1 gives 2.
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(1.0), 0.0);
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0.6), std::sqrt(0.8));
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0.0), std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(-1.0), 2.0);
    // NaN gives an infinite cut without a log line, unlike out-of-range values, which are clamped
    // to ±1 and logged at DEBUG.
    EXPECT_TRUE(std::isinf(ahc.convertThresholdToDistance(kNaN)));
    EXPECT_TRUE(log.take().empty());
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(1.2), 0.0);
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(-3.0), 2.0);
    EXPECT_THAT(log.take(), ElementsAre("DEBUG Clustering threshold 1.2 outside cosine range; clamping to [-1, 1]",
                                        "DEBUG Clustering threshold -3.0 outside cosine range; clamping to [-1, 1]"));
}

TEST(AHCClustering, failingLinkageIsLogged) {
    testing::LogRecorder log("OfflineAHC");
    // The NaN row makes the linkage fail with the status shown in the log, and cluster does not
    // throw.
    AHCClustering().cluster({{1, 0}, {kNaN, 0}}, 0.6);
    EXPECT_THAT(log.lines(), ElementsAre("ERROR fastcluster failed with status 5"));
}

TEST(AHCDendrogram, theFirstNodeWithinTheCutTakesItsWholeSubtree) {
    // Four rows: 0+1 at 0.2 (node 4), 2+3 at 0.9 (node 5), 4+5 at 0.5 (node 6, an inversion).
    const std::vector<double> linkage{0, 1, 0.2, 2, 2, 3, 0.9, 2, 4, 5, 0.5, 4};
    // A height equal to the cut counts as within it, so the root at 0.5 keeps all four rows
    // together.
    EXPECT_THAT(AHCClustering::assignmentsFromDendrogram(linkage, 4, 0.5), ElementsAre(0, 0, 0, 0));
    // Below the root: node 5 (examined first) is split, rows 3 and 2 get their own labels, then node 4.
    EXPECT_THAT(AHCClustering::assignmentsFromDendrogram(linkage, 4, 0.3), ElementsAre(2, 2, 1, 0));
    // Below every height each row stands alone. Labels follow the order in which nodes are
    // visited, not row order, and remapClusterIds renumbers them by first appearance.
    EXPECT_THAT(AHCClustering::assignmentsFromDendrogram(linkage, 4, 0.1), ElementsAre(3, 2, 1, 0));
    EXPECT_THAT(AHCClustering::remapClusterIds({3, 2, 1, 0, 2}), ElementsAre(0, 1, 2, 3, 1));
    // No rows give no labels; one row with no linkage gets label 0.
    EXPECT_TRUE(AHCClustering::assignmentsFromDendrogram({}, 0, 1.0).empty());
    EXPECT_THAT(AHCClustering::assignmentsFromDendrogram({}, 1, 1.0), ElementsAre(0));
}

}  // namespace
}  // namespace sonalith
