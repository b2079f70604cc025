/*
 * Looks up named feature values in a sorted map. A missing name yields an empty optional or
 * nullptr rather than an error, and `set` replaces any value already stored under the same name.
 */
#include "Platform/ModelRuntime/FeatureProvider.hpp"

namespace sonalith::ml {

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : features_) {
        names.insert(entry.first);
    }
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
    const auto found = features_.find(name);
    if (found == features_.end()) {
        return std::nullopt;
    }
    return found->second;
}

const MultiArray* DictionaryFeatureProvider::multiArray(const std::string& name) const {
    const auto found = features_.find(name);
    // A value that is present but holds a scalar also gives nullptr, through `multiArrayValue`.
    return found == features_.end() ? nullptr : found->second.multiArrayValue();
}

void DictionaryFeatureProvider::set(const std::string& name, FeatureValue value) {
    features_.insert_or_assign(name, std::move(value));
}

}  // namespace sonalith::ml
