/*
 * Implements the description helpers that load and prediction code relies on. It provides lookups
 * of a feature by name, the text and validity check of a ModelConfiguration, and the shape test of
 * a flexible feature. A negative dimension in a pattern stands for any size, while the rank must
 * always match exactly.
 */
#include "Platform/ModelRuntime/ModelDescription.hpp"

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

namespace sonalith::ml {
namespace {

// Linear search that returns the first feature with this name, or nullptr.
const FeatureDescription* findNamed(const std::vector<FeatureDescription>& list, const std::string& name) {
    for (const FeatureDescription& feature : list) {
        if (feature.name == name) {
            return &feature;
        }
    }
    return nullptr;
}

// A negative pattern entry accepts any size. For example, [1, 7] matches [1, -1], while [2, 7] and
// [1, 7, 1] do not.
bool matchesWithOpenDimensions(const std::vector<int64_t>& shape, const std::vector<int64_t>& pattern) {
    if (shape.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        if (pattern[i] >= 0 && pattern[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* toString(ComputeUnits units) {
    switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only for a raw value outside the four enumerators.
    return "unknown";
}

void ModelConfiguration::validate() const {
    // An absent name means "use the default"; only a present but empty name is rejected.
    if (functionName && functionName->empty()) {
        throw ModelError(ModelError::Kind::invalidInput, "functionName must not be empty");
    }
}

std::string ModelConfiguration::toString() const {
    return std::string("computeUnits=") + ml::toString(computeUnits) +
           " allowLowPrecisionAccumulationOnGPU=" + (allowLowPrecisionAccumulationOnGPU ? "true" : "false") +
           " functionName=" + (functionName ? *functionName : "(default)");
}

// A fixed constraint compares the shape with the default shape, an enumerated one with any listed
// shape, and an empty list allows nothing. A range requires the same rank and each size within its
// bounds, with a negative upper bound meaning unbounded. For example, ranges (1, -1), (1, 512)
// accept [3, 512] and reject [3, 513] and [0, 5].
bool ShapeConstraint::allows(const std::vector<int64_t>& shape, const std::vector<int64_t>& defaultShape) const {
    switch (kind) {
    case Kind::fixed:
        return matchesWithOpenDimensions(shape, defaultShape);
    case Kind::enumerated:
        for (const auto& allowed : enumeratedShapes) {
            if (matchesWithOpenDimensions(shape, allowed)) {
                return true;
            }
        }
        return false;
    case Kind::range:
        if (shape.size() != sizeRanges.size()) {
            return false;
        }
        for (size_t i = 0; i < shape.size(); ++i) {
            const auto [lower, upper] = sizeRanges[i];
            if (shape[i] < lower || (upper >= 0 && shape[i] > upper)) {
                return false;
            }
        }
        return true;
    }
    // An out-of-range kind allows no shape.
    return false;
}

const FeatureDescription* ModelDescription::input(const std::string& name) const { return findNamed(inputs, name); }
const FeatureDescription* ModelDescription::output(const std::string& name) const { return findNamed(outputs, name); }
const FeatureDescription* ModelDescription::state(const std::string& name) const { return findNamed(states, name); }

}  // namespace sonalith::ml
