#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sonalith {

// Stretches where reconstruction says one speaker talks while no speaker has any vote, and the
// speaker whose centroid best matches an embedding of such a stretch. Stateless; nothing fails.
struct ZeroVoteReembedder {
    struct Assignment {
        int64_t clusterIndex = 0;
        std::vector<double> cosines;  // one per centroid, in centroid order

        friend bool operator==(const Assignment&, const Assignment&) = default;
    };

    // Maximal runs (half-open frame ranges, in order) of frames with speaker count exactly 1 and
    // every activation sum exactly 0, kept when at least `minDurationSeconds` long. Only the
    // first min(counts, activation rows) frames are examined; no runs for a frame duration <= 0.
    static std::vector<std::pair<int64_t, int64_t>> detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                                                               const std::vector<std::vector<double>>& activationSums,
                                                               double frameDuration, double minDurationSeconds);

    // The centroid of highest cosine similarity, the first of equal ones; none for an empty or
    // non-finite embedding, no centroids, a centroid of another length or a non-finite cosine.
    static std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                                const std::vector<std::vector<double>>& centroids);
};

}  // namespace sonalith
