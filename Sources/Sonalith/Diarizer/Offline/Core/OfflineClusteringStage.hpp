#pragma once

#include "Sonalith/Diarizer/Offline/Core/SegmentationTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/TimedEmbedding.hpp"

#include <cstdint>
#include <vector>

namespace sonalith {

class AppLogger;
class OfflineDiarizerConfig;

// The speakers of a run: centroids (position = speaker index), one speaker per embedding, and
// those speakers per window and local slot (-2 where none), with the stage's seconds.
struct OfflineClusteringOutcome {
    std::vector<std::vector<double>> centroids;
    std::vector<int64_t> assignments;
    std::vector<std::vector<int64_t>> chunkAssignments;
    double seconds = 0.0;
};

// Training embeddings (the finite ones, else all) are clustered agglomeratively (one alone is
// label 0), refined by VBx within the speaker-count bounds when any is set, and turned into
// centroids (the mean of all embeddings when none comes out); then every embedding is assigned.
// Logs its progress at debug through `logger`. Never fails; `embeddings` must not be empty.
OfflineClusteringOutcome clusterEmbeddings(const OfflineDiarizerConfig& config, const std::vector<double>& psi,
                                           const SegmentationOutput& segmentation,
                                           const std::vector<TimedEmbedding>& embeddings, const AppLogger& logger);

}  // namespace sonalith
