#pragma once

#include "Sonalith/Diarizer/Offline/Core/SegmentationTypes.hpp"
#include "Sonalith/Diarizer/Offline/Core/TimedEmbedding.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace sonalith {

class AudioSampleSource;
class OfflineDiarizerConfig;
struct OfflineDiarizerModels;

// Called once per segmentation window with the window's number (from 1) and the expected
// window count. Runs on the segmentation thread while extraction runs on another.
using OfflineProgressCallback = std::function<void(int64_t chunk, int64_t expected)>;

// What the two stages of one run produced, with each stage's wall-clock seconds.
struct OfflineStageResults {
    SegmentationOutput segmentation;
    double segmentationSeconds = 0.0;
    std::vector<TimedEmbedding> embeddings;
    double embeddingSeconds = 0.0;
};

// Runs segmentation (the producer) and embedding extraction (the consumer) at the same time on
// two threads joined by an unbounded stream of windows, so extraction starts on early windows
// while later ones are still segmented and segmentation never waits for it.
//
// Each window first goes to `progress` with (window + 1, `expectedWindows`), then into the
// stream; once extraction has stopped reading, segmentation is told to stop handing windows on
// and runs to its end. The producer's failure wins over the consumer's: it stops both stages and
// is rethrown unchanged; otherwise the consumer's failure is rethrown unchanged. The caller's
// thread only waits, and nothing outside stops the stages.
OfflineStageResults runOfflineStages(const OfflineDiarizerConfig& config, const OfflineDiarizerModels& models,
                                     const AudioSampleSource& source, int64_t expectedWindows,
                                     const OfflineProgressCallback& progress);

}  // namespace sonalith
