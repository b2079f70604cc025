#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

namespace sonalith {

// Settings of the offline Parakeet recogniser. A default-constructed value is the standard
// preset that the dictation service uses; `defaultConfig()` returns it as one shared constant.
// Plain value, freely copied between threads.
struct ASRConfig {
    int sampleRate = 16000;
    TdtConfig tdtConfig;
    // Width of one encoder frame; the pipeline sets it from the loaded model set.
    int encoderHiddenSize = 1024;
    // Recogniser workers that decode chunks of long audio at once; never below 1.
    int parallelChunkConcurrency = 4;
    // Whether a long audio file is read through a disk-backed sample source.
    bool streamingEnabled = true;
    // Estimated length in samples at `sampleRate` above which streaming is used.
    int streamingThreshold = 480000;
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;

    ASRConfig() = default;
    // Stores every value as given, except that `parallelChunkConcurrency` is raised to 1.
    ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
              bool streamingEnabled, int streamingThreshold, bool melChunkContext,
              bool dualDecodeArbitration);

    static const ASRConfig& defaultConfig();

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace sonalith
