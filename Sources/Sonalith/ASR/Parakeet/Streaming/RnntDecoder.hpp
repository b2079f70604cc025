#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonalith::ml {
class Model;
}

namespace sonalith {

// Greedy RNN-transducer decoding of the end-of-utterance streaming model: for each encoder
// frame of a chunk it runs the prediction and joint networks (two models, or one fused model
// when given), emits up to two tokens per frame, and ends the chunk at once when the joint
// chooses the end-of-utterance token. The separate prediction network runs only when its state
// changes; its outputs for the current state are kept. Its state and last token carry over
// from chunk to chunk.
//
// A chunk is all or nothing: the state advances only when `decodeWithEOU` returns, so a chunk
// that fails can be decoded again as if it had never been tried.
//
// Not thread-safe: owned by one recogniser.
class RnntDecoder {
public:
    static constexpr int32_t blankId = 1026;
    static constexpr int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int64_t hiddenSize = 640;
    static constexpr int64_t layers = 1;

    struct DecodeResult {
        std::vector<int> tokenIds;
        std::vector<int> tokenFrames;  // encoder frame of each token, counted from frame 0
        bool eouDetected = false;      // the end-of-utterance token ended the chunk
    };

    // The decoder ("targets", "target_length", "h_in", "c_in" -> "decoder", "h_out", "c_out")
    // and the joint ("encoder_step", "decoder_step" -> "token_id"), or, when `fusedModel` is
    // given, that one model ("targets", "h_in", "c_in", "encoder_step" -> "token_id", "h_out",
    // "c_out") in their place.
    RnntDecoder(std::shared_ptr<const ml::Model> decoderModel, std::shared_ptr<const ml::Model> jointModel,
                std::shared_ptr<const ml::Model> fusedModel = nullptr);

    // Zero states [1, 1, 640] and the blank as last token.
    void resetState();

    // Decodes frames `skipFrames` up to min(T, validOutLen) - 1 of an encoder output [1, D, T]
    // of any element type and strides. `timeOffset` is accepted and not used. Throws the
    // model's errors and `RnntDecoderError`; the state is then unchanged.
    DecodeResult decodeWithEOU(const ml::MultiArray& encoderOutput, int timeOffset, int skipFrames,
                               std::optional<int> validOutLen);

    const ml::MultiArray& hState() const { return hState_; }
    const ml::MultiArray& cState() const { return cState_; }
    int32_t lastToken() const { return lastToken_; }
    bool usesFusedModel() const { return fusedModel_ != nullptr; }

private:
    struct StepState {
        ml::MultiArray h;
        ml::MultiArray c;
        int32_t lastToken = blankId;
    };
    struct StepResult {
        int32_t token = blankId;
        ml::MultiArray h;
        ml::MultiArray c;
    };
    // The prediction network's outputs for a state: a blank leaves the state as it was, so
    // the next frame's step reuses them instead of running the network again.
    struct PredictionOutputs {
        ml::MultiArray decoderStep;
        ml::MultiArray h;
        ml::MultiArray c;
    };

    static ml::MultiArray makeZeroState(int64_t layerCount, int64_t width);
    void extractEncoderStep(const ml::MultiArray& encoderOutput, int64_t timeIndex, int64_t hiddenDim);
    StepResult runStep(const StepState& state, std::optional<PredictionOutputs>& prediction);
    StepResult runFusedStep(const StepState& state);
    StepResult runReferenceStep(const StepState& state, std::optional<PredictionOutputs>& prediction);
    PredictionOutputs predict(const StepState& state);

    std::shared_ptr<const ml::Model> decoderModel_;
    std::shared_ptr<const ml::Model> jointModel_;
    std::shared_ptr<const ml::Model> fusedModel_;
    ml::MultiArray hState_;
    ml::MultiArray cState_;
    int32_t lastToken_ = blankId;
    std::optional<PredictionOutputs> prediction_;  // for the state above, once known
    // Reused step inputs: the models read them and never keep them.
    ml::MultiArray encoderStep_;
    ml::MultiArray targets_;
    ml::MultiArray targetLength_;
};

// A model of the decoder that did not give what decoding needs.
class RnntDecoderError : public SonalithError {
public:
    enum class Kind { missingOutput, invalidEncoderOutput, unusableOutput };

    // "RNNT decoder missing expected output: <name>"
    static RnntDecoderError missingOutput(const std::string& name);
    // "RNNT decoder got an unusable output: <fault>", for one of another element type or too few values
    static RnntDecoderError unusableOutput(const std::string& fault);
    // "RNNT decoder cannot read encoder output of shape <shape>: expected [1, D, T]"
    static RnntDecoderError invalidEncoderOutput(const std::string& shape);

    Kind kind;
    std::string detail;  // the output name, the shape text or the fault

private:
    RnntDecoderError(Kind kind, std::string detail, const std::string& message);
};

}  // namespace sonalith
