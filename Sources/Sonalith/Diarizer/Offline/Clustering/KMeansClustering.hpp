#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

// Seeded K-means on unit-normalised embeddings, used when VBx's speaker count falls outside the
// caller's bounds. Fully deterministic: the same embeddings, count and seed give the same labels
// and centroids. Embeddings all have the length of the first (callers guarantee it). Stateless
// apart from logging; any thread. Nothing fails.
struct KMeansClustering {
    // A 64-bit linear congruential generator started directly from the seed.
    struct SeededRNG {
        uint64_t state = 0;

        // state <- state x 6364136223846793005 + 1442695040888963407 (mod 2^64); returns it.
        uint64_t next();
        // Uniform in 0 ... n - 1 (n > 0) by a widening multiply with rejection of the biased low
        // products.
        uint64_t bounded(uint64_t n);
        // For i from 0 to n - 2: j = bounded(n - i), swap i and i + j when j is not 0.
        void shuffle(std::span<int64_t> values);
    };

    struct Result {
        std::vector<int64_t> clusters;               // one label per embedding
        std::vector<std::vector<double>> centroids;  // one per label
    };

    // k >= n gives every embedding its own cluster and the embeddings (not normalised) as
    // centroids; otherwise centroids start at k shuffled embeddings and move to their members'
    // mean until the labels stop changing or `maxIterations` rounds have run.
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                                       int64_t maxIterations, std::optional<uint64_t> seed);
    // The run of lowest inertia among `nInit` runs seeded baseSeed, baseSeed + 1, ...; the
    // earliest wins ties.
    static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                                            int64_t maxIterations, int64_t nInit, uint64_t baseSeed);
};

}  // namespace sonalith
