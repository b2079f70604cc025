/*
 * Implements the three model input providers. Each one stores the name set and arrays it was built
 * with and returns one of those arrays for any request, choosing by the requested name's length or
 * first character.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"

namespace sonalith {

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(std::set<std::string> featureNames, ml::MultiArray mel,
                                                             ml::MultiArray melLength)
    : featureNames_(std::move(featureNames)), mel_(std::move(mel)), melLength_(std::move(melLength)) {}

std::optional<ml::FeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
    // The encoder's inputs are named "mel" (3 characters) and "mel_length", so length alone tells
    // them apart.
    return name.size() == 3 ? mel_ : melLength_;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(std::set<std::string> featureNames, ml::MultiArray hIn,
                                                             ml::MultiArray cIn, ml::MultiArray targets,
                                                             ml::MultiArray targetLength)
    : featureNames_(std::move(featureNames)),
      hIn_(std::move(hIn)),
      cIn_(std::move(cIn)),
      targets_(std::move(targets)),
      targetLength_(std::move(targetLength)) {}

std::optional<ml::FeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
    if (name.size() == 7) return targets_;
    if (name.size() == 4) return name.front() == 'h' ? hIn_ : cIn_;
    // Any name not matched above, including an unknown one, yields targetLength_, so no request
    // gets an empty answer.
    return targetLength_;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(std::set<std::string> featureNames,
                                                                         ml::MultiArray encoderStep,
                                                                         ml::MultiArray decoderStep)
    : featureNames_(std::move(featureNames)), encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::optional<ml::FeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(const std::string& name) const {
    // An empty name is checked before front() is read, and it falls through to decoderStep_.
    return !name.empty() && name.front() == 'e' ? encoderStep_ : decoderStep_;
}

}  // namespace sonalith
