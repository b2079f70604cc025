#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace sonalith::ml {
class Model;
}

namespace sonalith {

// Greedy RNN-transducer search over unified encoder output with the LSTM prediction network
// ("targets", "target_length", "h_in", "c_in" -> "decoder", "h_out", "c_out") and the
// single-step joint ("encoder_step", "decoder_step" -> "token_id", optional "token_prob"). It
// stays on a frame until the joint picks blank or `maxSymbolsPerFrame` tokens were emitted.
//
// The recurrent state and the last token carry over between calls, so a stream may be decoded
// in consecutive frame ranges. The stored states are the ones fed with the last token, not the
// ones returned, so each call starts by running the prediction network once.
//
// A failed call (model error, missing output) leaves the state as it was and returns nothing.
// Not thread-safe: one decoder per recogniser, called under its lock.
class UnifiedRnntDecoder {
public:
    struct Emission {
        int64_t token = 0;
        int64_t frame = 0;  // global encoder frame: index in the output plus the caller's offset
        float prob = 0;     // the joint's probability of the token; 0 when it gives none

        bool operator==(const Emission&) const = default;
    };

    UnifiedRnntDecoder(std::shared_ptr<const ml::Model> decoderModel, std::shared_ptr<const ml::Model> jointDecisionModel,
                       UnifiedConfig config);

    // Zero states, last token blank.
    void reset();

    // Decodes frames [frameBegin, frameEnd) of `encoded` ([1, D, T] Float32, any strides).
    // Throws ASRError::processingFailed for a missing output or frames outside the array, and
    // the runtime's errors as they come.
    std::vector<Emission> decode(const ml::MultiArray& encoded, int64_t frameBegin, int64_t frameEnd,
                                 int64_t globalFrameOffset);

    int32_t lastToken() const { return lastToken_; }
    const ml::MultiArray& hState() const { return hState_; }
    const ml::MultiArray& cState() const { return cState_; }

private:
    struct DecoderStep {
        ml::MultiArray output;
        ml::MultiArray h;
        ml::MultiArray c;
    };

    DecoderStep runDecoder(int32_t token, const ml::MultiArray& h, const ml::MultiArray& c) const;
    ml::MultiArray zeroState() const;
    static ml::MultiArray extractEncoderStep(const ml::MultiArray& encoded, int64_t timeIndex);

    std::shared_ptr<const ml::Model> decoderModel_;
    std::shared_ptr<const ml::Model> jointDecisionModel_;
    UnifiedConfig config_;
    ml::MultiArray hState_;
    ml::MultiArray cState_;
    int32_t lastToken_ = 0;
};

}  // namespace sonalith
