/*
 * Finds stretches of frames whose estimated speaker count is 1 but where no speaker got any vote.
 * It also picks the centroid whose cosine with a span embedding is largest. Both functions are
 * stateless, and the runs they return are half-open frame ranges.
 */
#include "Sonalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {
namespace {

// Frames with count 0, such as uncovered ones, are never zero-vote.
bool isZeroVote(int64_t count, const std::vector<double>& activations) {
    return count == 1 && std::all_of(activations.begin(), activations.end(), [](double value) { return value == 0.0; });
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

std::vector<std::pair<int64_t, int64_t>> ZeroVoteReembedder::detectRuns(
    const std::vector<int64_t>& speakerCountPerFrame, const std::vector<std::vector<double>>& activationSums,
    double frameDuration, double minDurationSeconds) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    // A duration that is not positive (NaN included) gives no runs.
    if (!(frameDuration > 0)) return runs;
    // Frames past the shorter input are ignored.
    const auto frames = static_cast<int64_t>(std::min(speakerCountPerFrame.size(), activationSums.size()));
    const auto keep = [&](int64_t start, int64_t end) {
        // Keeps only runs lasting at least the minimum. For example, d = 0.25 and a minimum of 1.0
        // need 4 frames.
        if (static_cast<double>(end - start) * frameDuration >= minDurationSeconds) runs.emplace_back(start, end);
    };
    int64_t runStart = -1;
    for (int64_t f = 0; f < frames; ++f) {
        const bool zeroVote = isZeroVote(speakerCountPerFrame[static_cast<size_t>(f)], activationSums[static_cast<size_t>(f)]);
        if (zeroVote && runStart < 0) runStart = f;
        if (!zeroVote && runStart >= 0) {
            keep(runStart, f);
            runStart = -1;
        }
    }
    // A run still open at the last frame ends at the frame count.
    if (runStart >= 0) keep(runStart, frames);
    return runs;
}

std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(
    const std::vector<double>& embedding, const std::vector<std::vector<double>>& centroids) {
    // Empty input, or any non-finite embedding value, gives no assignment.
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double value) { return std::isfinite(value); })) {
        return std::nullopt;
    }
    Assignment result;
    double best = -std::numeric_limits<double>::infinity();
    const double embeddingSquares = dot(embedding, embedding);
    for (size_t k = 0; k < centroids.size(); ++k) {
        const std::vector<double>& centroid = centroids[k];
        // One centroid of a different width voids the whole assignment.
        if (centroid.size() != embedding.size()) return std::nullopt;
        // A zero-length embedding or centroid makes the cosine non-finite, which rejects the
        // assignment.
        const double cosine = dot(embedding, centroid) / std::sqrt(embeddingSquares * dot(centroid, centroid));
        if (!std::isfinite(cosine)) return std::nullopt;
        result.cosines.push_back(cosine);
        // Strictly greater, so the first of equal cosines wins. Since `best` starts at minus
        // infinity and cosines are finite, the first centroid always sets `clusterIndex`.
        if (cosine > best) {
            best = cosine;
            result.clusterIndex = static_cast<int64_t>(k);
        }
    }
    return result;
}

}  // namespace sonalith
