#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonalith {

// A model input provider over a fixed map of named values. Multi-array values are handles, so
// chaining one model's output into the next model's input copies no data.
class ZeroCopyFeatureProvider : public ml::FeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, ml::FeatureValue> features);

    std::set<std::string> featureNames() const override;
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override;

    // A provider holding only the source's `outputName` value under `inputName`; none when the
    // source has no such value.
    static std::optional<ZeroCopyFeatureProvider> chain(const ml::FeatureProvider& source,
                                                        const std::string& outputName, const std::string& inputName);

private:
    std::map<std::string, ml::FeatureValue> features_;
};

// The diarizers' variant: chaining keeps further features beside the chained one, and a batch of
// waveform and mask pairs becomes one provider per pair.
class ZeroCopyDiarizerFeatureProvider : public ml::FeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, ml::FeatureValue> features);

    std::set<std::string> featureNames() const override;
    std::optional<ml::FeatureValue> featureValue(const std::string& name) const override;

    // `additionalFeatures` plus the source's `outputName` value under `inputName` (replacing an
    // entry of that name); none when the source has no such value.
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
        const ml::FeatureProvider& source, const std::string& outputName, const std::string& inputName,
        std::map<std::string, ml::FeatureValue> additionalFeatures = {});

    // One provider with "waveform" and "mask" per pair, up to the shorter list.
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(const std::vector<ml::MultiArray>& waveforms,
                                                                      const std::vector<ml::MultiArray>& masks);

private:
    std::map<std::string, ml::FeatureValue> features_;
};

}  // namespace sonalith
