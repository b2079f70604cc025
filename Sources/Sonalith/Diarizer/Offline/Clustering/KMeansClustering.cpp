/*
 * Seeded K-means on unit-length copies of the embeddings. k starting centroids are taken from a
 * seeded shuffle of the row indices, then assignment to the nearest centroid and a mean update
 * alternate until the labels repeat. One SeededRNG per run feeds the shuffle and any empty-cluster
 * refill in a fixed order, which is why a given seed always gives the same result.
 * clusterWithCentroidsNInit repeats the run with consecutive seeds and keeps the lowest total
 * squared distance.
 */
#include "Sonalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "FastClusterWrapper/SquaredDistances.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace sonalith {
namespace {

using Matrix = std::vector<std::vector<double>>;
// The widening multiply of the bounded draw needs 128 bits, a GCC extension.
__extension__ using Wide = unsigned __int128;
// Marks vectors of unequal length as farthest apart and starts each search for a minimum.
constexpr double kLargest = std::numeric_limits<double>::max();

const AppLogger& logger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

// Squared Euclidean distance, the linkage's own sum; the largest finite double for vectors of
// different lengths.
double squaredDistance(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return kLargest;
    return fastcluster_detail::squaredDistance(a.data(), b.data(), static_cast<int32_t>(a.size()));
}

Matrix normalizeEmbeddings(const Matrix& embeddings) {
    // Normalisation works on a copy, leaving the caller's embeddings as they are.
    Matrix normalized = embeddings;
    for (std::vector<double>& row : normalized) {
        VDSPOperations::scaleToUnitLength(std::span<double>(row), 1e-10, VDSPOperations::ShortVector::unchanged);
    }
    return normalized;
}

Matrix initializeCentroids(const Matrix& normalized, int64_t k, KMeansClustering::SeededRNG& rng) {
    std::vector<int64_t> indices(normalized.size());
    std::iota(indices.begin(), indices.end(), 0);
    // The first k shuffled indices pick distinct rows as starting centroids.
    rng.shuffle(indices);
    Matrix centroids;
    for (int64_t i = 0; i < k; ++i) centroids.push_back(normalized[static_cast<size_t>(indices[static_cast<size_t>(i)])]);
    return centroids;
}

std::vector<int64_t> assignToCentroids(const Matrix& normalized, const Matrix& centroids) {
    std::vector<int64_t> labels(normalized.size(), 0);
    for (size_t i = 0; i < normalized.size(); ++i) {
        double best = kLargest;
        for (size_t c = 0; c < centroids.size(); ++c) {
            const double distance = squaredDistance(normalized[i], centroids[c]);
            // The strict comparison sends a tie to the lower centroid index.
            if (distance < best) {
                best = distance;
                labels[i] = static_cast<int64_t>(c);
            }
        }
    }
    return labels;
}

// Members' mean (not renormalised); an empty cluster takes a random embedding instead.
Matrix updateCentroids(const Matrix& normalized, const std::vector<int64_t>& assignments, int64_t k, size_t dimension,
                       KMeansClustering::SeededRNG& rng) {
    Matrix sums(static_cast<size_t>(k), std::vector<double>(dimension, 0.0));
    std::vector<int64_t> counts(static_cast<size_t>(k), 0);
    for (size_t i = 0; i < normalized.size(); ++i) {
        // Labels are taken to lie in 0 to k - 1, as assignToCentroids produces them.
        const auto label = static_cast<size_t>(assignments[i]);
        for (size_t d = 0; d < dimension; ++d) sums[label][d] += normalized[i][d];
        ++counts[label];
    }
    for (size_t c = 0; c < sums.size(); ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            for (double& value : sums[c]) value *= scale;
        } else {
            // This draw advances the generator, so an empty cluster changes every later draw of
            // the run.
            sums[c] = normalized[rng.bounded(normalized.size())];
        }
    }
    return sums;
}

double inertia(const Matrix& normalized, const KMeansClustering::Result& result) {
    double total = 0.0;
    for (size_t i = 0; i < normalized.size(); ++i) {
        const int64_t label = result.clusters[i];
        // Out-of-range labels, such as any label when the centroids are empty, add nothing.
        if (label < 0 || static_cast<size_t>(label) >= result.centroids.size()) continue;
        total += squaredDistance(normalized[i], result.centroids[static_cast<size_t>(label)]);
    }
    return total;
}

}  // namespace

uint64_t KMeansClustering::SeededRNG::next() {
    // Unsigned arithmetic wraps modulo 2^64; from state 0 the first output is the increment alone.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

uint64_t KMeansClustering::SeededRNG::bounded(uint64_t n) {
    // The high 64 bits of the 128-bit product are the draw; the low bits only decide rejection.
    Wide product = static_cast<Wide>(next()) * n;
    if (static_cast<uint64_t>(product) < n) {
        // Low halves below this threshold would make some results more likely than others, so
        // those draws are repeated.
        const uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
        while (static_cast<uint64_t>(product) < threshold) product = static_cast<Wide>(next()) * n;
    }
    return static_cast<uint64_t>(product >> 64);
}

void KMeansClustering::SeededRNG::shuffle(std::span<int64_t> values) {
    if (values.size() < 2) return;
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        // j lies in 0 to n - i - 1, so slot i swaps with itself or a later slot; n = 4 draws
        // bounded(4), bounded(3), bounded(2).
        const uint64_t j = bounded(values.size() - i);
        if (j != 0) std::swap(values[i], values[i + j]);
    }
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const Matrix& embeddings, int64_t numClusters,
                                                                int64_t maxIterations, std::optional<uint64_t> seed) {
    const auto n = static_cast<int64_t>(embeddings.size());
    if (n == 0) return {};
    const size_t dimension = embeddings.front().size();
    // Zero-length rows or no requested clusters give every embedding label 0 and no centroids.
    if (dimension == 0 || numClusters <= 0) return {std::vector<int64_t>(embeddings.size(), 0), {}};
    if (numClusters >= n) {
        std::vector<int64_t> labels(embeddings.size());
        std::iota(labels.begin(), labels.end(), 0);
        return {labels, embeddings};
    }
    // Without a seed the generator starts from 0, so unseeded runs repeat too.
    SeededRNG rng{seed.value_or(0)};
    const Matrix normalized = normalizeEmbeddings(embeddings);
    Result result{std::vector<int64_t>(embeddings.size(), 0), initializeCentroids(normalized, numClusters, rng)};
    for (int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        std::vector<int64_t> labels = assignToCentroids(normalized, result.centroids);
        // On the first round the labels are compared with all zeros, so if every row is nearest
        // centroid 0 the starting centroids are returned unchanged.
        if (labels == result.clusters) return result;
        result.centroids = updateCentroids(normalized, labels, numClusters, dimension, rng);
        // A warning is logged from the 82nd round on.
        if (iteration > 80) {
            logger().warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
        }
        result.clusters = std::move(labels);
    }
    // When the round limit is hit, the centroids are the means of the returned labels, not of a
    // fresh assignment.
    return result;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(const Matrix& embeddings, int64_t numClusters,
                                                                     int64_t maxIterations, int64_t nInit,
                                                                     uint64_t baseSeed) {
    // With k ≥ n or fewer than two runs a single run with baseSeed is enough.
    if (!(numClusters < static_cast<int64_t>(embeddings.size()) && nInit >= 2)) {
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    }
    // This copy serves only to score runs; each run normalises again on its own.
    const Matrix normalized = normalizeEmbeddings(embeddings);
    std::optional<Result> best;
    double bestInertia = kLargest;
    for (int64_t run = 0; run < nInit; ++run) {
        Result result = clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + static_cast<uint64_t>(run));
        const double runInertia = inertia(normalized, result);
        // The strict comparison keeps the earliest run on ties, and a NaN inertia never wins.
        if (runInertia < bestInertia) {
            bestInertia = runInertia;
            best = std::move(result);
        }
    }
    // best stays empty only when no run scored below the largest double, and then the baseSeed run
    // is repeated.
    return best ? *best : clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

}  // namespace sonalith
