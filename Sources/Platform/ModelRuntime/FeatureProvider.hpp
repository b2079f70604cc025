#pragma once

#include "Platform/ModelRuntime/FeatureValue.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace sonalith::ml {

// A set of named feature values: what a prediction reads its inputs from, and what it
// returns its outputs in. Implementations must be safe to read from the thread that runs the
// prediction; they are never written by the runtime.
class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value named exactly `name` (case and spaces matter), or nothing.
    virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a fixed map of values. Multi-array values are handles, so the provider
// sees later writes into the arrays it was built with.
class DictionaryFeatureProvider : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(const std::string& name) const override;

    // The multi-array named `name`; nullptr when absent or not a multi-array.
    const MultiArray* multiArray(const std::string& name) const;
    void set(const std::string& name, FeatureValue value);
    const std::map<std::string, FeatureValue>& features() const { return features_; }

private:
    std::map<std::string, FeatureValue> features_;
};

}  // namespace sonalith::ml
