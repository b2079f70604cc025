#pragma once

#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace sonalith {

// The first speaker labels of a recording's embeddings: rows normalised to unit length, a
// centroid-linkage tree, and a cut at the Euclidean distance between unit vectors whose cosine
// similarity is the threshold. Labels are dense and numbered in order of first appearance.
//
// Never fails: a failing linkage is logged and every embedding becomes its own cluster (so a
// NaN or infinite value anywhere gives all singletons). Rows must all have the length of the
// first (callers guarantee it). Holds only its logger.
class AHCClustering {
public:
    explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC"));

    std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

    // Cosine similarity to the distance of unit vectors: sqrt(2 - 2t), t limited to -1 ... 1
    // (values outside are logged at debug level); NaN gives +infinity.
    double convertThresholdToDistance(double threshold) const;

    // Cuts a linkage matrix (rows of: node, node, distance, size) from the root down: the first
    // node at or below `distanceThreshold` takes its whole subtree as one label.
    static std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count,
                                                          double distanceThreshold);
    // Renumbers labels by first appearance.
    static std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& labels);

private:
    AppLogger logger_;
};

}  // namespace sonalith
