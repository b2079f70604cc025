/*
 * Turns a run's embeddings into speakers. It selects training embeddings, agglomerates them at the
 * configured threshold, and refines with VBx under any speaker-count bounds. Centroids are then
 * computed from the refined labels, falling back to all-embedding centroids when none come out.
 * Every embedding, including those left out of training, is assigned to the nearest centroid by
 * assignEmbeddings. The per-embedding assignments are then mapped back onto segmentation windows.
 * Elapsed time is measured across the whole stage with a steady clock.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineClusteringStage.hpp"

#include "Sonalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/SpeakerCentroids.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <chrono>
#include <map>
#include <string>

namespace sonalith {
namespace {

// Copies each embedding256 into a vector of double, the element type that clustering works on.
std::vector<std::vector<double>> widened(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<std::vector<double>> features;
    features.reserve(embeddings.size());
    for (const TimedEmbedding& embedding : embeddings) features.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
    return features;
}

// Copies each rho128 projection; VBx refines on these rather than on the 256-value embeddings.
std::vector<std::vector<double>> rhoOf(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<std::vector<double>> features;
    features.reserve(embeddings.size());
    for (const TimedEmbedding& embedding : embeddings) features.push_back(embedding.rho128);
    return features;
}

// Every index must be a valid position in values; there is no range check.
template <typename T>
std::vector<T> takeAt(const std::vector<T>& values, const std::vector<int64_t>& indices) {
    std::vector<T> taken;
    taken.reserve(indices.size());
    for (const int64_t index : indices) taken.push_back(values[static_cast<size_t>(index)]);
    return taken;
}

// Speakers appear in ascending order. For example, assignments [1, 0, 1] with 2 centroids give the
// histogram "[0: 1, 1: 2]".
std::string completionLine(double seconds, size_t centroidCount, const std::vector<int64_t>& assignments) {
    if (assignments.empty()) return "Clustering completed in " + decimalText(seconds) + "s with no assignments";
    std::map<int64_t, int64_t> histogram;
    for (const int64_t speaker : assignments) ++histogram[speaker];
    std::string text;
    for (const auto& [speaker, count] : histogram) {
        text += (text.empty() ? "" : ", ") + std::to_string(speaker) + ": " + std::to_string(count);
    }
    return "Clustering completed in " + decimalText(seconds) + "s with " + std::to_string(centroidCount) +
           " centroids (assignment histogram: [" + text + "])";
}

}  // namespace

OfflineClusteringOutcome clusterEmbeddings(const OfflineDiarizerConfig& config, const std::vector<double>& psi,
                                           const SegmentationOutput& segmentation,
                                           const std::vector<TimedEmbedding>& embeddings, const AppLogger& logger) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::vector<double>> features = widened(embeddings);
    // Training indices refer to positions in embeddings. Both feature sets below are picked by the
    // same indices, so their rows stay aligned.
    const std::vector<int64_t> training = selectTrainingEmbeddings(embeddings);
    const std::vector<std::vector<double>> trainingFeatures = takeAt(features, training);
    const std::vector<std::vector<double>> trainingRho = takeAt(rhoOf(embeddings), training);
    logger.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(embeddings.size()) +
                 " embeddings (NaN filtered)");

    // Agglomeration runs only when there are at least two training embeddings. Fewer yields the
    // single label 0, which gives VBx one speaker.
    const std::vector<int64_t> initial = trainingFeatures.size() >= 2
                                             ? AHCClustering().cluster(trainingFeatures, config.clustering.threshold)
                                             : std::vector<int64_t>{0};
    std::optional<SpeakerCountConstraints> constraints;
    const OfflineDiarizerConfig::Clustering& counts = config.clustering;
    // Bounds are resolved against the training count, not the full embedding count, and only when
    // the configuration sets at least one count.
    if (counts.numSpeakers || counts.minSpeakers || counts.maxSpeakers) {
        constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(training.size()), counts.numSpeakers,
                                                       counts.minSpeakers, counts.maxSpeakers);
    }
    // VBx is given rho features for the refinement, while any K-means re-clustering uses the
    // 256-value training features.
    const VBxOutput refined = VBxClustering(config, psi).refineWithConstraints(trainingRho, trainingFeatures, initial, constraints);

    OfflineClusteringOutcome outcome;
    outcome.centroids = computeCentroids(trainingFeatures, refined, initial);
    if (outcome.centroids.empty()) outcome.centroids = computeFallbackCentroids(features);
    // Assignment covers all embeddings, not only the training ones. Labels therefore always follow
    // centroid positions.
    outcome.assignments = assignEmbeddings(features, outcome.centroids);
    // The centroid count bounds the speaker indices the chunk table can hold.
    outcome.chunkAssignments = buildChunkAssignments(segmentation, embeddings, outcome.assignments,
                                                     static_cast<int64_t>(outcome.centroids.size()));
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger.debug(completionLine(outcome.seconds, outcome.centroids.size(), outcome.assignments));
    return outcome;
}

}  // namespace sonalith
