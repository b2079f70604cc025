#pragma once

#include "Sonalith/Diarizer/Offline/Core/SegmentationTypes.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

#include <array>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}
class ANEMemoryOptimizer;
class AudioSampleSource;
class OfflineDiarizerConfig;

// Runs the powerset segmentation model over a whole recording in overlapping windows (the
// settings' window length and hop, the last windows zero-padded past the end), up to 32 windows
// per prediction, and turns every frame's scores into log-probabilities and the hard activity
// of three local speakers taken from the winning class. Each decoded window goes to the chunk
// handler as soon as it is ready, so embedding extraction can start before segmentation ends.
//
// Model contract: input "audio" Float32 [n, 1, window samples]; output "segments" (else
// "log_probs", else any multi-array) of shape [n, frames, classes], read through its element
// type and strides. A warm-up prediction on zeros comes first; its failure is only logged.
//
// Errors: OfflineDiarizationError noSpeechDetected for an empty source, processingFailed for an
// output without a multi-array, of another rank, without frames or classes, or with fewer
// windows than were sent (naming both counts); the source's and the model's errors unchanged;
// CancellationError at the checks before and after each prediction. Writes one "[Profiling] "
// line to standard error per run. A processor's only shared state is its buffer pool, which has
// its own lock.
class OfflineSegmentationProcessor {
public:
    static constexpr int64_t localSpeakerCount = 3;
    static constexpr int64_t maxBatchSize = 32;

    // Class index to the local speakers active in it.
    static const std::array<std::vector<int64_t>, 8>& powerset();

    struct DecodedFrame {
        int64_t winningClass = 0;          // first strict maximum; 0 for no classes or all NaN
        std::vector<float> logProbs;       // scores minus their log-sum-exp
        std::vector<float> probabilities;  // exp of the log-probabilities
        std::vector<float> speakerWeights; // 1 for every speaker of the winning class (7 at most)
    };

    OfflineSegmentationProcessor();

    SegmentationOutput process(const AudioSampleSource& audioSource, const ml::Model& segmentationModel,
                               const OfflineDiarizerConfig& config, const SegmentationChunkHandler& chunkHandler = {},
                               std::stop_token stop = {}) const;

    static DecodedFrame decodeFrame(std::span<const float> scores);

private:
    void warmUp(const ml::Model& segmentationModel, int64_t window) const;

    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonalith
