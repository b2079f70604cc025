#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"

namespace sonalith {

// The joint model's inputs for a whole decoding call: "encoder_step" and "decoder_step" over two
// arrays that the loop rewrites in place before every joint step. It holds the arrays, not
// copies, so each prediction sees their current contents without a new provider.
class ReusableJointInputProvider : public ml::FeatureProvider {
public:
    ReusableJointInputProvider(ml::MultiArray encoderStep, ml::MultiArray decoderStep);

    // {"encoder_step", "decoder_step"}
    std::set<std::string> featureNames() const override;
    // The matching array for exactly one of the two names (case and spaces matter), else nothing.
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override;

    const ml::MultiArray& encoderStep() const { return encoderStep_; }
    const ml::MultiArray& decoderStep() const { return decoderStep_; }

private:
    ml::MultiArray encoderStep_;
    ml::MultiArray decoderStep_;
};

}  // namespace sonalith
