/*
 * Defines the full-argument constructor, which raises the worker count to at least 1, and the
 * shared default preset built from the default member values.
 */
#include "Sonalith/ASR/Parakeet/ASRConfig.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize,
                     int parallelChunkConcurrency, bool streamingEnabled, int streamingThreshold,
                     bool melChunkContext, bool dualDecodeArbitration)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max(1, parallelChunkConcurrency)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContext(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration) {}

const ASRConfig& ASRConfig::defaultConfig() {
    // The function-local static is built once, on the first call, with initialisation that C++
    // makes thread-safe. Every call then returns the same reference.
    static const ASRConfig preset{};
    return preset;
}

}  // namespace sonalith
