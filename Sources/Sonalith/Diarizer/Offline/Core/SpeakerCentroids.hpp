#pragma once

#include "Sonalith/Diarizer/Offline/Core/SegmentationTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/TimedEmbedding.hpp"

#include <cstdint>
#include <vector>

namespace sonalith {

class AppLogger;
struct ChunkEmbedding;
struct VBxOutput;

// From the clustering result to speakers: one centroid per speaker (its position is the speaker
// index), a speaker for every embedding, and those speakers per window and local slot. Pure
// functions of their arguments (the last also logs); none fails. Features are the embeddings
// widened to double, all of one length.

// Indices of the embeddings whose values are all finite; all indices when none is.
std::vector<int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);

// K-means centroids after re-clustering; else one responsibility-weighted mean per VBx speaker
// whose weight is above 1e-7; else the means of the initial clusters.
std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                  const VBxOutput& vbxOutput,
                                                  const std::vector<int64_t>& initialClusters);
// One mean per distinct label, in ascending label order; none when the counts differ.
std::vector<std::vector<double>> computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                              const std::vector<int64_t>& clusters);
// The mean of all features as the one centroid; none without features.
std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings);

// The centroid of highest cosine similarity per feature; ties, NaN scores and no centroids give
// the lowest index.
std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                      const std::vector<std::vector<double>>& centroids);

// Windows × local slots of speaker indices, -2 where no embedding was assigned; out-of-range
// entries are skipped and a later embedding of one slot overwrites an earlier one.
std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                        const std::vector<int64_t>& assignments,
                                                        int64_t clusterCount);

// The per-window embeddings of the public result, labelled "S" + (assignment + 1); empty, with a
// warning, when the two arrays differ in length.
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<int64_t>& assignments,
                                                       const AppLogger& logger);

}  // namespace sonalith
