#pragma once

#include "Sonalith/ModelNames.hpp"

namespace sonalith {

// Window geometry of the offline Sortformer model: one window of 384 output frames (3,072 mel
// frames of 10 ms, 80 ms an output frame) with 4 speaker slots; consecutive windows overlap by
// `overlapOutputFrames` (cut to 383, and 0 when negative, when used).
struct OfflineSortformerConfig {
    static constexpr int windowOutputFrames = 384;
    static constexpr int subsamplingFactor = 8;
    static constexpr int numSpeakers = 4;
    static constexpr int melFeatures = 128;
    static constexpr int sampleRate = 16000;
    static constexpr int melWindow = 400;
    static constexpr int melStride = 160;

    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int overlapOutputFrames = 100;

    static constexpr int windowMelFrames() { return windowOutputFrames * subsamplingFactor; }
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }

    static const OfflineSortformerConfig& offlineV2_1();
};

}  // namespace sonalith
