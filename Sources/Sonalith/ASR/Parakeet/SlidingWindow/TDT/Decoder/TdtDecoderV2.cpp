/*
 * Wraps the greedy TDT decoder for model sets whose blank token is 1024. The constructor stores a
 * copy of the configuration with that blank id. Each decodeWithTimings builds a fresh TdtDecoderV3
 * from it and passes only the context adjustment, last-chunk flag and global frame offset; every
 * other decode option stays at its default.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"

namespace sonalith {
namespace {

constexpr int kPreviousGenerationBlankId = 1024;

ASRConfig withPreviousGenerationBlank(const ASRConfig& config) {
    if (config.tdtConfig.blankId == kPreviousGenerationBlankId) {
        return config;
    }
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = kPreviousGenerationBlankId;
    // Rebuilt field by field, with only the TDT settings replaced and every other setting passed
    // through unchanged.
    return ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold, config.melChunkContext,
                     config.dualDecodeArbitration);
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(withPreviousGenerationBlank(config)) {}

TdtHypothesis TdtDecoderV2::decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const ml::Model& decoderModel,
                                              const ml::Model& jointModel, TdtDecoderState& decoderState,
                                              int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                              std::stop_token stopToken) const {
    // A new decoder per call, so nothing carries between calls except the caller's decoderState.
    TdtDecoderV3 decoder(config);
    TdtDecodeOptions options;
    options.contextFrameAdjustment = contextFrameAdjustment;
    options.isLastChunk = isLastChunk;
    options.globalFrameOffset = globalFrameOffset;
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel,
                                     jointModel, decoderState, options, std::move(stopToken));
}

}  // namespace sonalith
