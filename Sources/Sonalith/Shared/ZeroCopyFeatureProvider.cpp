/*
 * Two feature providers over a name-to-value map that is moved in at construction and not changed
 * afterwards. Both answer name and value queries through the same two helpers. `chain` builds a
 * provider from one named output of another provider; the diarizer variant merges that output into
 * further features. `batchProvider` turns paired lists into one provider per pair.
 */
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <algorithm>
#include <utility>

namespace sonalith {
namespace {

// The map's keys are already unique and sorted, so the set holds exactly those keys.
std::set<std::string> namesOf(const std::map<std::string, ml::FeatureValue>& features) {
    std::set<std::string> names;
    for (const auto& [name, value] : features) {
        names.insert(name);
    }
    return names;
}

// Returns the stored value, or none for a name the map lacks.
std::optional<ml::FeatureValue> lookUp(const std::map<std::string, ml::FeatureValue>& features,
                                       const std::string& name) {
    auto found = features.find(name);
    if (found == features.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(std::map<std::string, ml::FeatureValue> features)
    : features_(std::move(features)) {}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    return namesOf(features_);
}

std::optional<ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    return lookUp(features_, name);
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const ml::FeatureProvider& source,
                                                                      const std::string& outputName,
                                                                      const std::string& inputName) {
    std::optional<ml::FeatureValue> value = source.featureValue(outputName);
    // A missing output gives no provider at all, rather than a provider with an empty feature.
    if (!value) {
        return std::nullopt;
    }
    // The source's value moves in under the input name, the only entry this provider holds.
    return ZeroCopyFeatureProvider({{inputName, std::move(*value)}});
}

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(std::map<std::string, ml::FeatureValue> features)
    : features_(std::move(features)) {}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    return namesOf(features_);
}

std::optional<ml::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    return lookUp(features_, name);
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const ml::FeatureProvider& source, const std::string& outputName, const std::string& inputName,
    std::map<std::string, ml::FeatureValue> additionalFeatures) {
    std::optional<ml::FeatureValue> value = source.featureValue(outputName);
    if (!value) {
        return std::nullopt;
    }
    // `insert_or_assign` lets the chained value replace an entry of the same name among the
    // additional features.
    additionalFeatures.insert_or_assign(inputName, std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<ml::MultiArray>& waveforms, const std::vector<ml::MultiArray>& masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    // Extra items in the longer list are ignored, and an empty list on either side gives no
    // providers.
    const size_t pairs = std::min(waveforms.size(), masks.size());
    providers.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        // Each provider gets the pair at the same index, under the fixed names "waveform" and
        // "mask".
        providers.emplace_back(std::map<std::string, ml::FeatureValue>{{"waveform", waveforms[i]}, {"mask", masks[i]}});
    }
    return providers;
}

}  // namespace sonalith
