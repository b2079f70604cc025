#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/Diarizer/Offline/Core/TimedEmbedding.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <vector>

namespace sonalith {

class AudioSampleSource;
class OfflineEmbeddingExtractor;
class SegmentationChunkStream;
struct SegmentationChunk;

// `value` rounded half away from zero, as a count; OfflineDiarizationError processingFailed
// naming `what` when it is not finite or does not fit 64 bits.
int64_t sampleCountOrFail(double value, const char* what);

// One pass of an extractor over a stream of windows: the window buffer, the filter-bank and PLDA
// queues, the skip cache, the counters and the timers. Lives for one call.
class EmbeddingExtractionRun {
public:
    EmbeddingExtractionRun(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source, std::stop_token stop);

    std::vector<TimedEmbedding> consume(SegmentationChunkStream& stream);

private:
    using Duration = std::chrono::steady_clock::duration;

    struct ChunkBatchInfo {
        int64_t chunkIndex = 0;
        double chunkOffsetSeconds = 0.0;
        double frameDuration = 0.0;
        std::vector<std::vector<float>> speakerWeights;
    };
    // The last embedding model run of a local speaker slot in this filter-bank batch.
    struct CachedSpeakerEmbedding {
        std::vector<float> mask;
        size_t job = 0;
    };
    // One embedding model run of the filter-bank batch, made once every window of it is masked.
    struct EmbeddingJob {
        const ml::MultiArray* fbankFeatures = nullptr;
        ml::MultiArray weights;
    };
    // A record of the filter-bank batch waiting for the embedding of model run `job`.
    struct StagedEmbedding {
        TimedEmbedding record;  // every field but embedding256 and rho128
        size_t job = 0;
    };
    // What processChunk shares with each slot's evaluation.
    struct WindowMasks {
        const ChunkBatchInfo& info;
        const ml::MultiArray& fbankFeatures;
        int64_t frames = 0;
        float minFrames = 1.0F;
        const std::vector<bool>& overlap;
        const float* speakerMajor = nullptr;
    };

    void addWindow(const SegmentationChunk& chunk);
    void runFbankBatch();
    void processChunk(const ChunkBatchInfo& info, const ml::MultiArray& fbankFeatures);
    void evaluateSpeaker(const WindowMasks& window, int64_t slot);
    // The model run of the slot's cached embedding when its mask is similar enough, else a new
    // one (cached).
    size_t embeddingJobFor(const ml::MultiArray& fbankFeatures, int64_t slot, const std::vector<float>& mask,
                           const std::vector<float>& modelWeights);
    // Runs the batch's model runs side by side, then queues the staged records for PLDA in order.
    void runStagedEmbeddings();
    void runPldaBatch();
    void reportDiagnostics() const;

    const OfflineEmbeddingExtractor& extractor_;
    const AudioSampleSource& source_;
    std::stop_token stop_;
    int64_t windowSamples_ = 0;
    int64_t totalSamples_ = 0;
    size_t fbankBatch_ = 1;
    size_t pldaBatch_ = 1;
    bool reuseMasks_ = false;
    float reuseThreshold_ = 0.0F;

    std::vector<float> window_;
    std::vector<ml::MultiArray> fbankInputs_;
    std::vector<ChunkBatchInfo> fbankInfos_;
    std::vector<std::vector<float>> pldaEmbeddings_;
    std::vector<TimedEmbedding> pldaPending_;  // every field but rho128
    std::vector<TimedEmbedding> results_;
    std::map<int64_t, CachedSpeakerEmbedding> skipCache_;
    std::vector<EmbeddingJob> jobs_;
    std::vector<StagedEmbedding> staged_;

    int64_t windows_ = 0, fbankBatches_ = 0, maskEvaluations_ = 0, emptyMasks_ = 0, fallbackMasks_ = 0;
    int64_t validMasks_ = 0, reusedEmbeddings_ = 0, pldaBatches_ = 0, pldaOutputs_ = 0;
    double activeFrames_ = 0.0;
    Duration fbankTime_{}, maskTime_{}, resampleTime_{}, embeddingTime_{}, pldaTime_{};
};

}  // namespace sonalith
