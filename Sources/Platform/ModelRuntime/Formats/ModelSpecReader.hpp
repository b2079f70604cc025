#pragma once

#include "Platform/ModelRuntime/Formats/MilProgram.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace sonalith::ml {

// The parts of a serialized model description (`model.mlmodel`, the Model protobuf) that a
// compiled bundle needs: the ML program, converted to our syntax tree with literal content
// (for printing as `model.mil`), and the description, rendered as `metadata.json` text.
struct ModelSpec {
    int64_t specificationVersion = 0;
    MilProgram program;
    std::string metadataJson;
};

// Throws ModelError: malformed for a broken buffer (naming `source`), unsupported for a
// model that is not an ML program or uses nested blocks.
ModelSpec readModelSpec(std::span<const uint8_t> bytes, const std::string& source);

}  // namespace sonalith::ml
