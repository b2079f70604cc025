#pragma once

#include "Sonalith/ModelNames.hpp"

#include <optional>
#include <string>

namespace sonalith {

// Settings of the streaming Sortformer diarizer: the model variant and precision the catalogue
// names a bundle by, the chunking (core, left and right context in output frames), the FIFO and
// speaker cache, the constants of speaker-cache compression, and the fixed front-end values.
// One output frame is `subsamplingFactor` mel frames of `melStride` samples: 80 ms.
//
// Designated initialisers store values as given (the presets are such literals); `adjusted()`
// applies the three corrections a hand-made configuration gets. `validate()` is defined with the
// diarizer (SortformerConfigValidation.cpp).
struct SortformerConfig {
    static constexpr int numSpeakers = 4;
    static constexpr int preEncoderDims = 512;
    static constexpr int subsamplingFactor = 8;
    static constexpr int sampleRate = 16000;
    static constexpr int melWindow = 400;
    static constexpr int melStride = 160;
    static constexpr int melFeatures = 128;
    // Placeholder index of an unfilled cache slot during compression.
    static constexpr int maxIndex = 99999;

    std::optional<ModelNames::Sortformer::Variant> modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int chunkLen = 6;                  // core output frames per chunk
    int chunkLeftContext = 1;          // output frames of left context
    int chunkRightContext = 7;         // output frames of right context
    int fifoLen = 40;                  // FIFO capacity in frames
    int spkcacheLen = 188;             // speaker-cache capacity in frames
    int spkcacheUpdatePeriod = 31;     // fewest frames moved from the FIFO into the cache at once
    int spkcacheSilFramesPerSpk = 3;   // silence frames kept per speaker by compression
    bool debugMode = false;            // the debug line of a whole-recording run
    float silenceThreshold = 0.2f;     // summed speaker probability below which a frame is silence
    float predScoreThreshold = 0.25f;  // probability clamp of the compression scores
    float scoresBoostLatest = 0.05f;   // score bonus of frames beyond the cache's capacity
    float strongBoostRate = 0.75f;     // share of the per-speaker budget boosted strongly
    float weakBoostRate = 1.5f;        // share of the per-speaker budget boosted weakly
    float minPosScoresRate = 0.5f;     // share after which a speaker's non-positive scores drop

    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    int chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
    int coreFrames() const { return chunkLen * subsamplingFactor; }

    // chunkLen at least 1; spkcacheLen at least (spkcacheSilFramesPerSpk + 1) x numSpeakers;
    // spkcacheUpdatePeriod between chunkLen and fifoLen + chunkLen.
    SortformerConfig adjusted() const;
    // Same mel chunk length, FIFO length and cache length.
    bool isCompatible(const SortformerConfig& other) const;

    // Throws `SortformerError::configurationError` for settings the diarizer cannot run: a core
    // below one frame, negative contexts or FIFO, a cache smaller than its silence reserve, a
    // period below one frame, a score clamp outside (0, 1], or a cache whose compression indices
    // would reach `maxIndex`.
    void validate() const;
    std::string toString() const;

    // One preset per model variant, each made once on first use; `defaultPreset` is `fastV2_1`.
    static const SortformerConfig& defaultPreset();
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    static const SortformerConfig& efficientV2_1();
};

}  // namespace sonalith
