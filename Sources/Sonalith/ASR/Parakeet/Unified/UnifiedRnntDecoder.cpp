/*
 * Runs greedy transducer decoding over a range of encoder frames, carrying the prediction
 * network's LSTM states and last token from one call to the next. The constructor resets to fresh
 * states and the blank token. decode first re-runs the prediction network on the stored token and
 * states. For each frame it then asks the joint for tokens until blank or maxSymbolsPerFrame, and
 * re-runs the prediction network after every emitted token. The stored state is written only after
 * the loop, so a throw partway through leaves it untouched.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <array>

namespace sonalith {

using ml::MultiArray;
using ml::MultiArrayDataType;

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const ml::Model> decoderModel,
                                       std::shared_ptr<const ml::Model> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)), config_(config) {
    // States take the config's shape before the first decode, which feeds them straight to the
    // prediction network.
    reset();
}

void UnifiedRnntDecoder::reset() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

MultiArray UnifiedRnntDecoder::zeroState() const {
    // Shape [decoderLayers, 1, decoderHidden], which holds the decoderLayers × decoderHidden
    // values that h_out and c_out are checked for.
    return MultiArray({config_.decoderLayers, 1, config_.decoderHidden}, MultiArrayDataType::Float32);
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const MultiArray& h,
                                                               const MultiArray& c) const {
    // The prediction network advances by a single token per call, so targets is [1, 1] with length
    // 1.
    MultiArray targets({1, 1}, MultiArrayDataType::Int32);
    targets.data<int32_t>()[0] = token;
    MultiArray targetLength({1}, MultiArrayDataType::Int32);
    targetLength.data<int32_t>()[0] = 1;
    const auto out = decoderModel_->prediction(
        UnifiedDecoderFeatureProvider({"targets", "target_length", "h_in", "c_in"}, h, c, targets, targetLength));
    const std::string failure = "Unified decoder failed";
    // For example, 2 layers of 640 hidden units require 1280 values in each of h_out and c_out.
    const int64_t stateValues = config_.decoderLayers * config_.decoderHidden;
    return {checkedOutput(out, "decoder", outputTypes::floats, 1, failure, ASRError::processingFailed),
            checkedOutput(out, "h_out", outputTypes::floats, stateValues, failure, ASRError::processingFailed),
            checkedOutput(out, "c_out", outputTypes::floats, stateValues, failure, ASRError::processingFailed)};
}

MultiArray UnifiedRnntDecoder::extractEncoderStep(const MultiArray& encoded, int64_t timeIndex) {
    return frameStep(encoded, timeIndex);
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MultiArray& encoded, int64_t frameBegin,
                                                                     int64_t frameEnd, int64_t globalFrameOffset) {
    // frameEnd is only checked for a non-empty range, so a range with frameBegin ≥ frameEnd passes
    // and decodes nothing.
    if (encoded.shape().size() != 3 || encoded.shape()[0] < 1 || frameBegin < 0 ||
        (frameBegin < frameEnd && frameEnd > encoded.shape()[2])) {
        throw ASRError::processingFailed("Unified decoder was given frames outside the encoder output");
    }
    // The stored states are those that were fed with lastToken_, so this recomputes the decoder
    // output and its next states.
    DecoderStep current = runDecoder(lastToken_, hState_, cState_);
    // inputH and inputC track the states fed with `token`, and these are what get stored at the
    // end.
    MultiArray inputH = hState_;
    MultiArray inputC = cState_;
    int32_t token = lastToken_;
    std::vector<Emission> emissions;
    for (int64_t t = frameBegin; t < frameEnd; ++t) {
        const MultiArray encoderStep = extractEncoderStep(encoded, t);
        for (int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const auto joint = jointDecisionModel_->prediction(
                UnifiedJointDecisionFeatureProvider({"encoder_step", "decoder_step"}, encoderStep, current.output));
            const MultiArray& tokenId =
                checkedOutput(joint, "token_id", outputTypes::int32, 1, "Unified joint decision missing token_id",
                              ASRError::processingFailed);
            const auto chosen = static_cast<int64_t>(tokenId[0]);
            // On blank, current stays as it is, so the next frame reuses the same decoder output
            // without another prediction run.
            if (chosen == config_.blankIdx) break;
            const MultiArray* tokenProb =
                optionalCheckedOutput(joint, "token_prob", outputTypes::floats, 0, [](const ModelOutputFault& fault) {
                    return ASRError::processingFailed("Unified joint decision token_prob: " + fault.description());
                });
            // The probability is 0 when the joint gives no token_prob or gives an empty one.
            const float prob = tokenProb != nullptr && tokenProb->count() > 0 ? static_cast<float>((*tokenProb)[0]) : 0.0F;
            // For example, local frame 3 with an offset of 120 is reported as frame 123.
            emissions.push_back({chosen, t + globalFrameOffset, prob});
            // The states returned for the previous token become the inputs for the new token.
            inputH = current.h;
            inputC = current.c;
            token = static_cast<int32_t>(chosen);
            current = runDecoder(token, inputH, inputC);
        }
    }
    // State is committed only here, after every model call has succeeded.
    lastToken_ = token;
    hState_ = std::move(inputH);
    cState_ = std::move(inputC);
    return emissions;
}

}  // namespace sonalith
