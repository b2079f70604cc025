/*
 * Turns embedding rows into flat speaker labels. normalizeFeatures flattens the rows at unit
 * length, the fastcluster wrapper fills an (n - 1) × 4 linkage matrix, the similarity threshold
 * becomes a Euclidean distance, the tree is cut top-down and the labels are renumbered by first
 * appearance. Leaves are nodes 0 to n - 1 and merge k is node n + k, so the root is 2n - 2. Empty
 * input gives no labels; a single row or zero-length rows give all zeros.
 */
#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <utility>

namespace sonalith {
namespace {

// Rows scaled to unit length into one flat row-major matrix; a row of no length (or NaN length)
// is multiplied by 0, so a NaN element stays NaN and the rest of its row becomes 0.
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, size_t dimension) {
    std::vector<double> flat(rows.size() * dimension, 0.0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double>& row = rows[i];
        // At most dimension values are copied; a shorter row leaves the rest of its slot at 0.
        const size_t length = std::min(dimension, row.size());
        const std::span<double> unit(flat.data() + i * dimension, length);
        std::copy_n(row.begin(), length, unit.begin());
        VDSPOperations::scaleToUnitLength(unit, 0.0, VDSPOperations::ShortVector::zeroed);
    }
    return flat;
}

std::vector<int64_t> singletons(size_t count) {
    std::vector<int64_t> labels(count);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

}  // namespace

AHCClustering::AHCClustering(AppLogger logger) : logger_(std::move(logger)) {}

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                            double threshold) const {
    const size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const size_t dimension = embeddingFeatures.front().size();
    if (dimension == 0 || n == 1) return std::vector<int64_t>(n, 0);

    const std::vector<double> flat = normalizeFeatures(embeddingFeatures, dimension);
    // One row of four values per merge; n rows merge n - 1 times.
    std::vector<double> linkage(4 * (n - 1), 0.0);
    const int32_t status = fastcluster_compute_centroid_linkage(flat.data(), n, dimension, linkage.data(), linkage.size());
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        // Each embedding keeps its own label 0 to n - 1, so the caller still gets one label per
        // row.
        return singletons(n);
    }
    const double distance = convertThresholdToDistance(threshold);
    return remapClusterIds(assignmentsFromDendrogram(linkage, static_cast<int64_t>(n), distance));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (std::fabs(threshold) > 1) {
        logger_.debug("Clustering threshold " + decimalText(threshold) + " outside cosine range; clamping to [-1, 1]");
    }
    const double similarity = std::max(threshold, -1.0);
    // Example: t = 0.7 gives sqrt(2 - 1.4) ≈ 0.775; t = -3 is raised to -1 and gives 2; any t ≥ 1
    // gives 0.
    const double squared = similarity >= 1 ? 0.0 : 2.0 - 2.0 * similarity;
    return std::sqrt(std::max(squared, 0.0));
}

std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count,
                                                              double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    const auto n = static_cast<size_t>(count);
    std::vector<int64_t> first(2 * n - 1, -1), second(2 * n - 1, -1);
    std::vector<double> height(2 * n - 1, 0.0);
    // The size check stops at a short matrix; merges it lacks keep children -1 and height 0.
    for (size_t k = 0; k + 1 < n && 4 * k + 3 < linkage.size(); ++k) {
        first[n + k] = static_cast<int64_t>(linkage[4 * k]);
        second[n + k] = static_cast<int64_t>(linkage[4 * k + 1]);
        height[n + k] = linkage[4 * k + 2];
    }
    const auto isNode = [&](int64_t v) { return v >= 0 && static_cast<size_t>(v) < 2 * n - 1; };
    // A child always has a lower number than its merge; anything else is not followed, so a
    // malformed matrix cannot make the walk circle.
    const auto pushChildren = [&](std::vector<int64_t>& to, int64_t v) {
        for (int64_t child : {first[static_cast<size_t>(v)], second[static_cast<size_t>(v)]}) {
            if (child < v) to.push_back(child);
        }
    };

    std::vector<int64_t> labels(n, -1);
    int64_t nextLabel = 0;
    // The walk starts at the root, node 2n - 2.
    std::vector<int64_t> stack{static_cast<int64_t>(2 * n - 2)};
    while (!stack.empty()) {
        const int64_t v = stack.back();
        stack.pop_back();
        if (!isNode(v)) continue;
        if (static_cast<size_t>(v) < n) {
            // A leaf reached without passing a merge under the threshold becomes a cluster of its
            // own.
            if (labels[static_cast<size_t>(v)] < 0) labels[static_cast<size_t>(v)] = nextLabel++;
            continue;
        }
        // Example with n = 3, rows (0, 1, 0.3) and (3, 2, 0.9), distance 0.775: root 4 at 0.9 is
        // too high, so 3 and 2 are pushed; leaf 2 pops first and gets label 0, then node 3 at 0.3
        // labels leaves 0 and 1 as 1, giving [1, 1, 0] before renumbering.
        if (height[static_cast<size_t>(v)] <= distanceThreshold) {
            std::vector<int64_t> subtree{v};
            while (!subtree.empty()) {
                const int64_t node = subtree.back();
                subtree.pop_back();
                if (!isNode(node)) continue;
                if (static_cast<size_t>(node) < n) {
                    // The whole subtree takes the same label, replacing any label a leaf already
                    // had.
                    labels[static_cast<size_t>(node)] = nextLabel;
                } else {
                    pushChildren(subtree, node);
                }
            }
            ++nextLabel;
            continue;
        }
        pushChildren(stack, v);
    }
    // Leaves the walk never reached, which only a malformed matrix leaves behind, each get a fresh
    // label, so no label stays negative.
    for (int64_t& label : labels) {
        if (label < 0) label = nextLabel++;
    }
    return labels;
}

std::vector<int64_t> AHCClustering::remapClusterIds(const std::vector<int64_t>& labels) {
    std::map<int64_t, int64_t> renumbered;
    std::vector<int64_t> result;
    result.reserve(labels.size());
    for (int64_t label : labels) {
        // try_emplace inserts only on first sight, and the map's size before that insertion is the
        // new id: [5, 2, 5, 7] becomes [0, 1, 0, 2].
        auto [entry, inserted] = renumbered.try_emplace(label, static_cast<int64_t>(renumbered.size()));
        result.push_back(entry->second);
    }
    return result;
}

}  // namespace sonalith
