#pragma once

#include "Sonalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonalith {

// The refined clustering: soft responsibilities, speaker weights, hard labels and the evidence
// lower bound after each iteration.
struct VBxOutput {
    std::vector<std::vector<double>> gamma;             // one row per frame, one column per speaker
    std::vector<double> pi;                             // speaker weights, summing to 1
    std::vector<std::vector<int64_t>> hardClusters;     // one element: the per-frame labels
    std::vector<std::vector<double>> centroids;         // empty after VBx; K-means centroids after re-clustering
    int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;                           // K-means replaced the VBx labels
    std::optional<int64_t> originalClusterCount;        // VBx's count when it was replaced
};

// VBx without transitions: variational Bayes over a mixture of speakers on the PLDA-projected
// embeddings ("frames"), with the across-speaker covariance phi (the PLDA psi) on the diagonal
// and identity within-speaker covariance, warm-started from the agglomerative labels. When the
// caller's speaker-count bounds reject its count, seeded K-means re-clusters the embeddings.
//
// Reads Fa, Fb, the iteration limit and the convergence tolerance from the configuration. Never
// fails: degenerate input ends in a logged message and a defined output. Holds no state between
// calls.
class VBxClustering {
public:
    struct RunResult {
        std::vector<double> gamma;  // frames × speakers, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"));

    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<int64_t>& initialClusters) const;

    // The iterations themselves on flat row-major arrays. Throws ASRError::processingFailed when
    // the frame, speaker or dimension count does not fit a signed 32-bit count (checked in that
    // order). `initSmoothing` >= 0 turns each initial row into the softmax of smoothing x row.
    static RunResult runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                            const std::vector<double>& phi, std::vector<double> initialGamma, int64_t speakerCount,
                            int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
};

}  // namespace sonalith
