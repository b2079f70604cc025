#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/ModelConfiguration.hpp"

namespace sonalith::ml {
class Model;
}

// What both Sortformer model sets do with model files and outputs.
namespace sonalith::sortformer {

// Compiles a model package (or model file) into a scratch folder, loads the bundle and removes
// the folder (the runtime reads everything at load).
std::shared_ptr<const ml::Model> loadCompilingPackage(const std::filesystem::path& packagePath,
                                                      const ml::ModelConfiguration& configuration);

// The output's values in order when it is an array of that element type, none otherwise (the
// streaming model falls back to another output name then).
std::optional<std::vector<float>> floatOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                              ml::MultiArrayDataType dataType = ml::MultiArrayDataType::Float32);
// The first value of an Int32 output holding at least one, none otherwise.
std::optional<std::int32_t> firstIntOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name);

double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace sonalith::sortformer
