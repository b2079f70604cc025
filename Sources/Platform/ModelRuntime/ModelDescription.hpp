#pragma once

#include "Platform/ModelRuntime/FeatureValue.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonalith::ml {

// Which shapes a flexible multi-array feature accepts besides its default shape.
struct ShapeConstraint {
    enum class Kind { fixed, enumerated, range };
    Kind kind = Kind::fixed;
    std::vector<std::vector<int64_t>> enumeratedShapes;          // Kind::enumerated
    std::vector<std::pair<int64_t, int64_t>> sizeRanges;         // Kind::range; upper -1 = unbounded

    // True when `shape` is allowed, given the feature's default shape for Kind::fixed.
    bool allows(const std::vector<int64_t>& shape, const std::vector<int64_t>& defaultShape) const;
};

// One input, output or state of a model function.
struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::multiArray;
    MultiArrayDataType dataType = MultiArrayDataType::Float32;
    std::vector<int64_t> shape;          // default shape; -1 where the program leaves a dimension open
    ShapeConstraint shapeConstraint;
    bool isOptional = false;
    std::string shortDescription;
};

// What a loaded model function takes and returns, and the bundle's user metadata.
struct ModelDescription {
    std::string functionName;                          // the function this model runs
    std::vector<std::string> functionNames;            // every function of the bundle, program order
    std::vector<FeatureDescription> inputs;            // in signature order
    std::vector<FeatureDescription> outputs;           // in return order
    std::vector<FeatureDescription> states;            // in signature order
    std::map<std::string, std::string> userMetadata;   // the author's string map (may be empty)

    const FeatureDescription* input(const std::string& name) const;
    const FeatureDescription* output(const std::string& name) const;
    const FeatureDescription* state(const std::string& name) const;
};

}  // namespace sonalith::ml
