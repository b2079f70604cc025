/*
 * Presents the two joint-model input arrays under fixed names. It holds the arrays themselves, so
 * whatever the decoding loop writes into them between predictions is what the next prediction
 * reads.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"

#include <utility>

namespace sonalith {

ReusableJointInputProvider::ReusableJointInputProvider(ml::MultiArray encoderStep, ml::MultiArray decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<ml::FeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") {
        return ml::FeatureValue(encoderStep_);
    }
    if (name == "decoder_step") {
        return ml::FeatureValue(decoderStep_);
    }
    return std::nullopt;
}

}  // namespace sonalith
