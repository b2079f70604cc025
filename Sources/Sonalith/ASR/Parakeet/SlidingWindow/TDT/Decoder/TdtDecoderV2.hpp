#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

namespace sonalith {

// Adapts a recogniser configuration to the model sets whose blank token is 1024, and decodes
// them with the same greedy loop, without language hint, vocabulary, emit threshold or start
// override.
struct TdtDecoderV2 {
    ASRConfig config;

    // `config` with its TDT blank id set to 1024 (unchanged when it already is).
    explicit TdtDecoderV2(const ASRConfig& config);

    // Runs TdtDecoderV3::decodeWithTimings with a fresh decoder (logger "TDT", new prediction
    // options) built from `config`.
    TdtHypothesis decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                    int actualAudioFrames, const ml::Model& decoderModel,
                                    const ml::Model& jointModel, TdtDecoderState& decoderState,
                                    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                    std::stop_token stopToken = {}) const;
};

}  // namespace sonalith
