#pragma once

#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}
class ANEMemoryOptimizer;

// Projects 256-value speaker embeddings into the 128-value PLDA space ("rho" features) with the
// offline set's PLDA model, at most 32 rows per prediction, and carries the PLDA psi vector that
// VBx uses as its across-speaker variances.
//
// Model contract: input "embeddings" Float32 [n, 256] (n 1 ... 32), output "rho" holding n × 128
// values, row after row. Each call first runs one prediction on zeros so the timed batches do
// not pay for the first run; its failure is only logged.
//
// Errors: OfflineDiarizationError invalidConfiguration for a row that is not 256 values long
// (before anything is predicted), processingFailed without a usable "rho" output; the model's
// and the array pool's errors unchanged; CancellationError before the next batch once `stop`
// is requested. Copies share one buffer pool, which has its own lock, so a transform may be
// used from several threads at once.
class PLDATransform {
public:
    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<const ml::Model> pldaRhoModel, std::vector<double> psi);

    const std::vector<double>& psi() const { return psi_; }
    // The psi vector, unchanged: VBx's phi.
    const std::vector<double>& phiParameters() const { return psi_; }

    // One rho row per embedding, in input order; an empty input predicts nothing.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               std::stop_token stop = {}) const;
    // The rho row of one embedding.
    std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

    // Cosine similarity of two rho vectors; 0 unless both are 128 values long and neither is zero.
    static double score(std::span<const double> a, std::span<const double> b);

private:
    void performWarmup() const;
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> rows) const;

    std::shared_ptr<const ml::Model> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace sonalith
