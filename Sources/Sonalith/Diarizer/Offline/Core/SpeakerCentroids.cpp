/*
 * Turns clustering output into speakers. Training embeddings are the finite ones, and centroids
 * come from re-clustering, VBx responsibilities or the initial clusters. Each feature goes to the
 * centroid of highest cosine similarity, and the labels are laid out per window and slot and in
 * the public embeddings. Centroid positions are the speaker indices every later step uses.
 */
#include "Sonalith/Diarizer/Offline/Core/SpeakerCentroids.hpp"

#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace sonalith {
namespace {

using Matrix = std::vector<std::vector<double>>;

// An empty vector counts as finite.
bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); });
}

// Only the shorter length is added, so extra entries on either side are ignored.
void addScaled(std::vector<double>& sum, const std::vector<double>& values, double scale) {
    for (size_t i = 0; i < std::min(sum.size(), values.size()); ++i) sum[i] += scale * values[i];
}

void scale(std::vector<double>& values, double factor) {
    for (double& value : values) value *= factor;
}

// Unit length when the sum of squares is positive; zero, empty and NaN vectors as they are.
std::vector<double> normalized(std::vector<double> values) {
    VDSPOperations::scaleToUnitLength(std::span<double>(values), 0.0, VDSPOperations::ShortVector::unchanged);
    return values;
}

// Yields one centroid per VBx component whose pi is above 1e-7, in component order; a NaN pi is
// skipped. Embeddings beyond the gamma rows, and missing gamma columns, weigh nothing. Example:
// gamma values 0.9 and 0.1 for embeddings a and b give (0.9a + 0.1b) / 1.0. A component with no
// positive weight still yields a zero vector, which keeps the count. Needs a non-empty training
// matrix, which computeCentroids checks.
Matrix responsibilityWeightedMeans(const Matrix& training, const VBxOutput& vbx) {
    const size_t dimension = training.front().size();
    const size_t rows = std::min(training.size(), vbx.gamma.size());
    Matrix centroids;
    for (size_t k = 0; k < vbx.pi.size(); ++k) {
        if (!(vbx.pi[k] > 1e-7)) continue;
        std::vector<double> sum(dimension, 0.0);
        double weights = 0.0;
        for (size_t j = 0; j < rows; ++j) {
            const double w = k < vbx.gamma[j].size() ? vbx.gamma[j][k] : 0.0;
            if (!(w > 0)) continue;
            addScaled(sum, training[j], w);
            weights += w;
        }
        if (weights > 0) {
            scale(sum, 1.0 / weights);
        } else {
            sum.assign(dimension, 0.0);
        }
        centroids.push_back(std::move(sum));
    }
    return centroids;
}

}  // namespace

// With no finite embedding at all, every index is returned so clustering still has input; an empty
// list gives none.
std::vector<int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<int64_t> kept;
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        if (allFinite(timedEmbeddings[i].embedding256)) kept.push_back(static_cast<int64_t>(i));
    }
    if (!kept.empty()) return kept;
    std::vector<int64_t> all(timedEmbeddings.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
    return all;
}

Matrix computeCentroids(const Matrix& trainingEmbeddings, const VBxOutput& vbxOutput,
                        const std::vector<int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    // The order is fixed: centroids from re-clustering, then responsibility means when gamma
    // exists and some pi exceeds 1e-7, then the initial cluster means.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    const bool anyWeighty = std::any_of(vbxOutput.pi.begin(), vbxOutput.pi.end(), [](double w) { return w > 1e-7; });
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty() && anyWeighty) {
        return responsibilityWeightedMeans(trainingEmbeddings, vbxOutput);
    }
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

Matrix computeCentroidsFromClusters(const Matrix& embeddings, const std::vector<int64_t>& clusters) {
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    // The map sorts labels, so centroid k belongs to the k-th smallest label, not to label k.
    // Example: labels 5, 2, 5 give the mean for 2 first, then the mean of both 5s. Every label is
    // counted at least once, so the division never divides by zero.
    std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        auto [entry, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
        addScaled(entry->second.first, embeddings[i], 1.0);
        ++entry->second.second;
    }
    Matrix centroids;
    for (auto& [label, sum] : sums) {
        scale(sum.first, 1.0 / static_cast<double>(sum.second));
        centroids.push_back(std::move(sum.first));
    }
    return centroids;
}

Matrix computeFallbackCentroids(const Matrix& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> mean(embeddings.front().size(), 0.0);
    for (const std::vector<double>& embedding : embeddings) addScaled(mean, embedding, 1.0);
    scale(mean, 1.0 / static_cast<double>(embeddings.size()));
    return {mean};
}

std::vector<int64_t> assignEmbeddings(const Matrix& embeddingFeatures, const Matrix& centroids) {
    if (embeddingFeatures.empty()) return {};
    // Without centroids every feature gets speaker 0.
    if (centroids.empty()) return std::vector<int64_t>(embeddingFeatures.size(), 0);
    Matrix units;
    // Centroids are normalised once, and with both sides at unit length the dot product is the
    // cosine. Example: feature (3,0) against centroids (2,0) and (0,5) scores 1 and 0, so it gets
    // speaker 0.
    for (const std::vector<double>& centroid : centroids) units.push_back(normalized(centroid));
    std::vector<int64_t> assignments;
    for (const std::vector<double>& feature : embeddingFeatures) {
        const std::vector<double> unit = normalized(feature);
        int64_t best = 0;
        double bestScore = -std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < units.size(); ++k) {
            double score = 0.0;
            if (!unit.empty() && unit.size() == units[k].size()) {
                for (size_t i = 0; i < unit.size(); ++i) score += unit[i] * units[k][i];
            }
            // The strict comparison keeps the first of equal scores; a length mismatch scores 0.
            if (score > bestScore) {
                bestScore = score;
                best = static_cast<int64_t>(k);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                        const std::vector<int64_t>& assignments,
                                                        int64_t clusterCount) {
    const int64_t chunks = std::max<int64_t>(segmentation.numChunks, 0);
    const int64_t slots = std::max<int64_t>(segmentation.numSpeakers, 0);
    std::vector<std::vector<int64_t>> grid(static_cast<size_t>(chunks), std::vector<int64_t>(static_cast<size_t>(slots), -2));
    for (size_t i = 0; i < std::min(timedEmbeddings.size(), assignments.size()); ++i) {
        const int64_t chunk = timedEmbeddings[i].chunkIndex;
        const int64_t slot = timedEmbeddings[i].speakerIndex;
        const int64_t speaker = assignments[i];
        // Entries whose chunk, slot or speaker is out of range are skipped, and that cell stays
        // -2.
        if (chunk < 0 || chunk >= chunks || slot < 0 || slot >= slots || speaker < 0 || speaker >= clusterCount) continue;
        grid[static_cast<size_t>(chunk)][static_cast<size_t>(slot)] = speaker;
    }
    return grid;
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<int64_t>& assignments,
                                                       const AppLogger& logger) {
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> result;
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const TimedEmbedding& timed = timedEmbeddings[i];
        // Labels are 1-based: assignment 0 becomes "S1".
        result.push_back(ChunkEmbedding{"S" + std::to_string(assignments[i] + 1), timed.chunkIndex, timed.speakerIndex,
                                        timed.startTime, timed.endTime, timed.embedding256, timed.rho128});
    }
    return result;
}

}  // namespace sonalith
