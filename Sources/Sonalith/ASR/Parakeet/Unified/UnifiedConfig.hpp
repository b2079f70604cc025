#pragma once

#include <cstdint>
#include <string>

namespace sonalith {

// Geometry and decoding constants of the unified Parakeet models; the defaults are the 2080 ms
// streaming configuration (70 frames of left context, 13 of chunk, 13 of look-ahead). Frames
// are encoder frames of `frameSamples` samples (80 ms).
struct UnifiedConfig {
    int64_t leftFrames = 70;
    int64_t chunkFrames = 13;
    int64_t rightFrames = 13;
    int64_t sampleRate = 16000;
    int64_t frameSamples = 1280;
    int64_t melFeatures = 128;
    int64_t decoderLayers = 2;
    int64_t decoderHidden = 640;
    int64_t blankIdx = 1024;
    int64_t maxSymbolsPerFrame = 10;

    // "70_13_13": names the streaming encoder build.
    std::string contextSuffix() const {
        return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
    }
    int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
    int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    int64_t rightSamples() const { return rightFrames * frameSamples; }

    bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace sonalith
