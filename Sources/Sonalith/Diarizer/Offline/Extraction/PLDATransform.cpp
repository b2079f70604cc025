/*
 * Implements the PLDA projection. Rows are first checked for length and the model is warmed on a
 * zero row. The input is then cut into slices of at most maxBatchSize rows. Each slice is copied
 * into a [n, 256] Float32 array, predicted, and its "rho" output is copied out row by row as
 * doubles. The single-row transform goes through the same checks and batch path. Warm-up and batch
 * arrays come from the instance's buffer pool, which copies of the transform share through the
 * shared pointer.
 */
#include "Sonalith/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace sonalith {
namespace {

// Feeds the array to the model as its only input, "embeddings". Warm-up and batches both use it,
// so the input name lives in one place.
ml::DictionaryFeatureProvider predict(const ml::Model& model, const ml::MultiArray& embeddings) {
    return model.prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", embeddings}}));
}

}  // namespace

// psi is only stored and handed back. The pool and logger are created once per constructed
// transform, and its copies share the pool.
PLDATransform::PLDATransform(std::shared_ptr<const ml::Model> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    // Returns before warm-up, so an empty input never reaches the model.
    if (embeddings.empty()) return {};
    // Every row is checked before any prediction, so a bad last row fails the call without any
    // batch having run.
    for (const std::vector<float>& row : embeddings) {
        if (static_cast<int64_t>(row.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(row.size()));
        }
    }
    // Warm-up runs on every call, not once per instance. Its failures never escape.
    performWarmup();
    std::vector<std::vector<double>> rho;
    rho.reserve(embeddings.size());
    const std::span<const std::vector<float>> all(embeddings);
    // Slices of maxBatchSize rows are taken in order: 70 rows give batches of 32, 32 and 6. Their
    // results are appended in that order, so output row i belongs to input row i.
    for (size_t start = 0; start < all.size(); start += maxBatchSize) {
        // Cancellation is checked only between batches, so a batch already sent finishes. Rows
        // gathered so far are dropped with the throw.
        CancellationError::throwIfRequested(stop);
        const size_t count = std::min(all.size() - start, static_cast<size_t>(maxBatchSize));
        for (std::vector<double>& row : transformBatch(all.subspan(start, count))) rho.push_back(std::move(row));
    }
    return rho;
}

// Checked here as well so the message names a single embedding. The wrapped call repeats the check
// with its plural message.
std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    std::vector<std::vector<double>> rows = transform(std::vector<std::vector<float>>{embedding}, std::move(stop));
    // A one-row input yields one row from the batch path. The empty fallback only guards the front
    // access.
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

// Plain cosine over the 128 entries. For example, a = (1, 0, …) and b = (2, 0, …) give 2 / (1 × 2)
// = 1. A length mismatch or a zero vector yields 0 instead of dividing by zero.
double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
    if (static_cast<int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0.0;
    double dot = 0.0, squaresA = 0.0, squaresB = 0.0;
    for (size_t k = 0; k < a.size(); ++k) {
        dot += a[k] * b[k];
        squaresA += a[k] * a[k];
        squaresB += b[k] * b[k];
    }
    const double norms = std::sqrt(squaresA) * std::sqrt(squaresB);
    return norms > 0 ? dot / norms : 0.0;
}

// Uses a pooled buffer keyed by the dimension, so repeated warm-ups reuse one array. Any
// std::exception is logged at debug level and dropped, which leaves a real failure to surface from
// the batch itself.
void PLDATransform::performWarmup() const {
    try {
        ml::MultiArray zeros = memoryOptimizer_->getPooledBuffer(
            "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
            ml::MultiArrayDataType::Float32);
        zeros.fill(0.0);
        (void)predict(*pldaRhoModel_, zeros);
    } catch (const std::exception& failure) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + failure.what());
    }
}

// transform never passes more than maxBatchSize rows. The check guards other callers.
std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> rows) const {
    const auto n = static_cast<int64_t>(rows.size());
    if (n == 0) return {};
    if (n > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " +
                                                        std::to_string(maxBatchSize) + ", got " + std::to_string(n));
    }
    // Row j is copied to flat element position j × 256 of the [n, 256] input.
    ml::MultiArray input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, ml::MultiArrayDataType::Float32);
    for (int64_t j = 0; j < n; ++j) {
        ANEMemoryOptimizer::optimizedCopy(rows[static_cast<size_t>(j)], input, j * embeddingDimension, false);
    }
    const ml::DictionaryFeatureProvider output = predict(*pldaRhoModel_, input);
    // Read through the array's own element type and strides; a short output would otherwise be
    // read past its end.
    const ml::MultiArray* rho =
        &checkedOutput(output, "rho", outputTypes::floats, n * rhoDimension, [](const ModelOutputFault& fault) {
            // Turns each output fault into processingFailed. A missing "rho" and a short array get
            // their own messages; for example, 3 rows need 384 values. Any other fault uses its
            // own description.
            switch (fault.kind) {
                case ModelOutputFault::Kind::missing:
                    return OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
                case ModelOutputFault::Kind::tooShort:
                    return OfflineDiarizationError::processingFailed(
                        "PldaRho output holds " + std::to_string(fault.count) + " values, expected " +
                        std::to_string(fault.requiredCount));
                default: return OfflineDiarizationError::processingFailed("PldaRho " + fault.description());
            }
        });
    // Rows are filled from flat index j × 128 + k, with each element converted to double.
    std::vector<std::vector<double>> result(static_cast<size_t>(n), std::vector<double>(rhoDimension));
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t k = 0; k < rhoDimension; ++k) result[static_cast<size_t>(j)][static_cast<size_t>(k)] = (*rho)[j * rhoDimension + k];
    }
    return result;
}

}  // namespace sonalith
