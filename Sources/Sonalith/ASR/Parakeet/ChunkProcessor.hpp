#pragma once

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/Language.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace sonalith {

class AsrManager;

// Turns audio longer than one model window into text: overlapping chunks of at most one window
// are decoded in parallel on worker clones of the recogniser, each from a fresh decoder state,
// and their token streams are merged in chunk order.
//
// TODO(issue 8): the chunk planning, the worker pool and the merge; until then the recogniser
// does not build one and rejects long audio.
class ChunkProcessor {
public:
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, int64_t totalSamples,
                   double overlapSeconds = 2.0, int melContextSamples = 1280, int noMelWarmupPrefixFrames = 0);

    // Decodes the whole source with `manager`'s models; `progressHandler` receives fractions
    // from 0 to 1. Results carry the processing time measured from `startTime`.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      std::function<void(double)> progressHandler, std::optional<Language> language = std::nullopt,
                      std::stop_token stopToken = {});

    std::shared_ptr<const AudioSampleSource> sampleSource;
    int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    int melContextSamples = 1280;
    int noMelWarmupPrefixFrames = 0;
};

}  // namespace sonalith
