/*
 * Greedy RNN-T decoding for the end-of-utterance model. decodeWithEOU copies the stored state into
 * a local StepState and walks the encoder frames. For each frame it copies that frame into the
 * reused encoderStep_ and runs up to maxSymbolsPerStep steps. runStep writes the last token into
 * targets_ and dispatches to the fused model or to the separate decoder and joint. The separate
 * path keeps the prediction outputs until a token changes the state. Members are written back only
 * after the whole chunk succeeds.
 */
#include "Sonalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <algorithm>
#include <array>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// A missing or empty output becomes missingOutput. Any other fault, such as a wrong element type
// or fewer than minCount values, becomes unusableOutput with the fault's description.
const MultiArray& requireOutput(const ml::DictionaryFeatureProvider& output, const std::string& name,
                                ElementTypes types, int64_t minCount = 1) {
    return checkedOutput(output, name, types, minCount, [&](const ModelOutputFault& fault) {
        const bool nothing = fault.isMissing() || fault.count == 0;
        return nothing ? RnntDecoderError::missingOutput(name) : RnntDecoderError::unusableOutput(fault.description());
    });
}

// The minimum element count for h_out and c_out: 1 × 640 = 640.
constexpr int64_t stateValues = RnntDecoder::layers * RnntDecoder::hiddenSize;

// The last time step [1, H, 1] of a decoder output [1, H, U] with U of 2 or more, read through
// its strides; any other output is passed on as it is.
MultiArray sliceDecoderStep(const MultiArray& decoderOutput) {
    const auto& shape = decoderOutput.shape();
    if (shape.size() != 3 || shape[2] < 2) return decoderOutput;
    return frameStep(decoderOutput, shape[2] - 1);
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<const ml::Model> decoderModel, std::shared_ptr<const ml::Model> jointModel,
                         std::shared_ptr<const ml::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      targets_({1, 1}, MultiArrayDataType::Int32),
      targetLength_({1}, MultiArrayDataType::Int32) {
    // Runs in the constructor, so the state arrays and last token are valid before the first
    // decode.
    resetState();
}

MultiArray RnntDecoder::makeZeroState(int64_t layerCount, int64_t width) {
    return MultiArray({layerCount, 1, width}, MultiArrayDataType::Float32);
}

void RnntDecoder::resetState() {
    hState_ = makeZeroState(layers, hiddenSize);
    cState_ = makeZeroState(layers, hiddenSize);
    lastToken_ = blankId;
    // The cached prediction outputs belonged to the previous state, so they are dropped with it.
    prediction_.reset();
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, int /*timeOffset*/, int skipFrames,
                                                     std::optional<int> validOutLen) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1) {
        throw RnntDecoderError::invalidEncoderOutput(ml::shapeText(shape));
    }
    const int64_t hiddenDim = shape[1];
    // validOutLen only shortens the range: with T of 10, a validOutLen of 12 still ends at 10.
    // Zero or a negative value decodes no frames.
    const int64_t endFrame = validOutLen ? std::min<int64_t>(shape[2], *validOutLen) : shape[2];

    // Works on local copies. A throw from any model leaves hState_, cState_, lastToken_ and
    // prediction_ untouched.
    StepState state{hState_, cState_, lastToken_};
    std::optional<PredictionOutputs> prediction = prediction_;
    DecodeResult result;
    // A negative skipFrames counts as 0. Skipped frames still count toward tokenFrames, which is
    // measured from frame 0.
    for (int64_t t = std::max(skipFrames, 0); t < endFrame; ++t) {
        extractEncoderStep(encoderOutput, t, hiddenDim);
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            StepResult step = runStep(state, prediction);
            // End of utterance is checked before blank. Its token is not emitted, ends the whole
            // chunk, and leaves the state as it was before this step.
            if (step.token == eouId) {
                result.eouDetected = true;
                break;
            }
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(static_cast<int>(t));
            state = StepState{std::move(step.h), std::move(step.c), step.token};
            // A token changes the state, so the next step must run the prediction network again.
            prediction.reset();
        }
        if (result.eouDetected) break;
    }
    hState_ = std::move(state.h);
    cState_ = std::move(state.c);
    lastToken_ = state.lastToken;
    prediction_ = std::move(prediction);
    return result;
}

void RnntDecoder::extractEncoderStep(const MultiArray& encoderOutput, int64_t timeIndex, int64_t hiddenDim) {
    // Reallocates only on the first call or when the hidden dimension changes. Otherwise the frame
    // is copied into the existing array.
    if (!encoderStep_.isValid() || encoderStep_.shape()[1] != hiddenDim) {
        encoderStep_ = MultiArray({1, hiddenDim, 1}, MultiArrayDataType::Float32);
    }
    copyFrame(encoderOutput, timeIndex, hiddenDim, encoderStep_.data<float>());
}

RnntDecoder::StepResult RnntDecoder::runStep(const StepState& state, std::optional<PredictionOutputs>& prediction) {
    // Both paths read targets_, so the last token is written before dispatching.
    targets_.data<int32_t>()[0] = state.lastToken;
    return fusedModel_ ? runFusedStep(state) : runReferenceStep(state, prediction);
}

RnntDecoder::StepResult RnntDecoder::runFusedStep(const StepState& state) {
    const ml::DictionaryFeatureProvider inputs(
        {{"targets", targets_}, {"h_in", state.h}, {"c_in", state.c}, {"encoder_step", encoderStep_}});
    const auto output = fusedModel_->prediction(inputs);
    const MultiArray& token = requireOutput(output, "token_id", outputTypes::int32);
    const MultiArray& h = requireOutput(output, "h_out", outputTypes::floats, stateValues);
    const MultiArray& c = requireOutput(output, "c_out", outputTypes::floats, stateValues);
    // The chosen token is the first element of token_id.
    return {static_cast<int32_t>(token[0]), h, c};
}

// The prediction network is a function of the state alone, so its outputs are computed once
// per state, however many frames end in a blank meanwhile.
RnntDecoder::StepResult RnntDecoder::runReferenceStep(const StepState& state,
                                                      std::optional<PredictionOutputs>& prediction) {
    // A blank leaves the state unchanged, so consecutive blank frames reuse one prediction and run
    // only the joint.
    if (!prediction) prediction = predict(state);
    const ml::DictionaryFeatureProvider jointInputs({{"encoder_step", encoderStep_}, {"decoder_step", prediction->decoderStep}});
    const auto jointOutput = jointModel_->prediction(jointInputs);
    const MultiArray& token = requireOutput(jointOutput, "token_id", outputTypes::int32);
    // h and c are the prediction network's state after consuming lastToken. The caller adopts them
    // only when the token is not blank or end of utterance.
    return {static_cast<int32_t>(token[0]), prediction->h, prediction->c};
}

RnntDecoder::PredictionOutputs RnntDecoder::predict(const StepState& state) {
    // Exactly one target token is fed on each prediction.
    targetLength_.data<int32_t>()[0] = 1;
    const ml::DictionaryFeatureProvider decoderInputs(
        {{"targets", targets_}, {"target_length", targetLength_}, {"h_in", state.h}, {"c_in", state.c}});
    const auto decoderOutput = decoderModel_->prediction(decoderInputs);
    MultiArray decoderStep = sliceDecoderStep(requireOutput(decoderOutput, "decoder", outputTypes::floats));
    return {std::move(decoderStep), requireOutput(decoderOutput, "h_out", outputTypes::floats, stateValues),
            requireOutput(decoderOutput, "c_out", outputTypes::floats, stateValues)};
}

// kind and detail let callers tell the failures apart without parsing the message.
RnntDecoderError::RnntDecoderError(Kind kind, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), detail(std::move(detail)) {}

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
    return RnntDecoderError(Kind::missingOutput, name, "RNNT decoder missing expected output: " + name);
}

RnntDecoderError RnntDecoderError::unusableOutput(const std::string& fault) {
    return RnntDecoderError(Kind::unusableOutput, fault, "RNNT decoder got an unusable output: " + fault);
}

RnntDecoderError RnntDecoderError::invalidEncoderOutput(const std::string& shape) {
    return RnntDecoderError(Kind::invalidEncoderOutput, shape,
                            "RNNT decoder cannot read encoder output of shape " + shape + ": expected [1, D, T]");
}

}  // namespace sonalith
