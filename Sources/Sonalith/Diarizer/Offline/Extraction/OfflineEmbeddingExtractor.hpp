#pragma once

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/SegmentationTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
class MultiArray;
}
class ANEMemoryOptimizer;
class AudioSampleSource;
class SegmentationChunkStream;
class EmbeddingExtractionRun;

// Turns decoded segmentation windows into speaker embeddings: per window the filter-bank model
// (up to 32 windows per batch), then per local speaker slot with enough speech of its own a frame
// mask, the embedding model on the window's features with that mask, and the PLDA projection (up
// to the embedding batch size per transform). The embeddings of a filter-bank batch run side by
// side on the model pool, each whole on one thread. Also embeds single spans for zero-vote
// re-embedding.
//
// Model contract: FBank "audio" Float32 (shape from its description; 1 × 1 × window samples when
// it declares none) -> "fbank_features", handed on unchanged; Embedding "fbank_features" +
// "weights" Float32 (1 × 589 when undeclared) -> "embedding", read through its element type and
// strides (256 values with the shipped model).
//
// Construction throws OfflineDiarizationError processingFailed with the message of the first
// feature check that fails (after logging it at error). Runs throw the models', the array pool's
// and the stream's errors unchanged, processingFailed for mismatched batch outputs and for window
// positions that are not finite sample counts, and CancellationError at each window once `stop` is
// requested. An extractor serves one run at a time; its array pool has its own lock.
class OfflineEmbeddingExtractor {
public:
    OfflineEmbeddingExtractor(std::shared_ptr<const ml::Model> fbankModel, std::shared_ptr<const ml::Model> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    // Consumes the stream to its end while segmentation still fills it and returns one record
    // per window and slot that received an embedding, windows in stream order, slots ascending.
    // Terminates the stream when it stops reading, normally or by an error.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource, SegmentationChunkStream& stream,
                                                  std::stop_token stop = {}) const;
    // The same over a finished segmentation of samples held in memory.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;

    // The raw embedding of [startSeconds, endSeconds) of the source (at most one window of it),
    // weighted over the share of the model frames the span fills. Throws processingFailed for an
    // empty span ("embedSpan: empty span [0.5s, 0.5s)").
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    // One filter-bank and one embedding prediction on zeros.
    void performEmbeddingWarmup() const;

    const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
    int64_t audioSampleCount() const { return audioSampleCount_; }
    int64_t weightFrameCount() const { return weightFrameCount_; }
    int64_t modelBatchLimit() const { return modelBatchLimit_; }

private:
    friend class EmbeddingExtractionRun;

    ml::MultiArray prepareFbankInput(const float* chunk, int64_t length) const;
    ml::MultiArray prepareWeightsInput(std::span<const float> weights) const;
    std::vector<ml::MultiArray> runFbankBatch(const std::vector<ml::MultiArray>& audioArrays) const;
    ml::MultiArray runFbankModel(const ml::MultiArray& audioArray) const;
    std::vector<float> runEmbeddingModel(const ml::MultiArray& fbankFeatures, const ml::MultiArray& weightsArray) const;

    std::shared_ptr<const ml::Model> fbankModel_;
    std::shared_ptr<const ml::Model> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<int64_t> fbankInputShape_;
    std::vector<int64_t> weightInputShape_;
    int64_t audioSampleCount_ = 1;
    int64_t weightFrameCount_ = 1;
    int64_t modelBatchLimit_ = 1;
};

}  // namespace sonalith
