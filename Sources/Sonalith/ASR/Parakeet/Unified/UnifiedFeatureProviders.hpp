#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"

#include <set>
#include <string>

namespace sonalith {

// The inputs of the three unified models. Each provider lists the names its creator passes and
// answers every request with one of its arrays, telling its own names apart by shape alone (the
// models ask only for their own inputs, so no whole-name comparison is needed):
//   encoder  a 3-character name gives `mel`, any other `melLength`
//   decoder  7 characters give `targets`; 4 give `hIn` when the first is 'h', else `cIn`; any
//            other length gives `targetLength`
//   joint    a name starting with 'e' gives `encoderStep`, any other `decoderStep`
// Immutable; the arrays are shared handles.
class UnifiedEncoderFeatureProvider final : public ml::FeatureProvider {
public:
    UnifiedEncoderFeatureProvider(std::set<std::string> featureNames, ml::MultiArray mel, ml::MultiArray melLength);
    std::set<std::string> featureNames() const override { return featureNames_; }
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override;

private:
    std::set<std::string> featureNames_;
    ml::MultiArray mel_;
    ml::MultiArray melLength_;
};

class UnifiedDecoderFeatureProvider final : public ml::FeatureProvider {
public:
    UnifiedDecoderFeatureProvider(std::set<std::string> featureNames, ml::MultiArray hIn, ml::MultiArray cIn,
                                  ml::MultiArray targets, ml::MultiArray targetLength);
    std::set<std::string> featureNames() const override { return featureNames_; }
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override;

private:
    std::set<std::string> featureNames_;
    ml::MultiArray hIn_;
    ml::MultiArray cIn_;
    ml::MultiArray targets_;
    ml::MultiArray targetLength_;
};

class UnifiedJointDecisionFeatureProvider final : public ml::FeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(std::set<std::string> featureNames, ml::MultiArray encoderStep,
                                        ml::MultiArray decoderStep);
    std::set<std::string> featureNames() const override { return featureNames_; }
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override;

private:
    std::set<std::string> featureNames_;
    ml::MultiArray encoderStep_;
    ml::MultiArray decoderStep_;
};

}  // namespace sonalith
