#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonalith::ml {

// What a bundle's `metadata.json` says: a JSON array holding one object with the model type,
// the user's metadata and, per function, the input/output/state schemas. A single-function
// bundle has one unnamed function entry (from the top-level schemas); a multi-function bundle
// lists them under "functions" with a "defaultFunctionName".
struct BundleMetadata {
    struct Function {
        std::string name;  // "" for the top-level schemas
        std::vector<FeatureDescription> inputs;
        std::vector<FeatureDescription> outputs;
        std::vector<FeatureDescription> states;
    };

    std::string modelTypeName;  // "MLModelType_mlProgram"; "" when absent
    std::string defaultFunctionName;
    std::map<std::string, std::string> userDefined;
    std::vector<Function> functions;

    // The schemas of the named function, falling back to the top-level ones.
    const Function* function(const std::string& name) const;
};

// Parses metadata text. Throws ModelError(malformed) "<errorPrefix>: <problem>".
BundleMetadata parseBundleMetadata(const std::string& text, const std::string& errorPrefix);

}  // namespace sonalith::ml
