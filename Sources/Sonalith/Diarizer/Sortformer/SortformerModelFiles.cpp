/*
 * Helpers both Sortformer model sets share: loading a package by compiling it into a temporary
 * folder, reading a named output as floats or as its first Int32 value, and timing with a steady
 * clock.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerModelFiles.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/Shared/ScratchFolder.hpp"

namespace sonalith::sortformer {

namespace fs = std::filesystem;

std::shared_ptr<const ml::Model> loadCompilingPackage(const fs::path& packagePath,
                                                      const ml::ModelConfiguration& configuration) {
    // The scratch folder lives until this function returns, so the compiled model is loaded while
    // it still exists.
    const ScratchFolder scratch("sonalith-sortformer-compile-");
    return ml::Model::load(ml::compileModel(packagePath, scratch.path()), configuration);
}

std::optional<std::vector<float>> floatOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                              ml::MultiArrayDataType dataType) {
    const ml::MultiArray* array = readableOutput(outputs, name, {dataType}, 0);
    if (array == nullptr) return std::nullopt;
    return floatValues(*array);
}

std::optional<std::int32_t> firstIntOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name) {
    const ml::MultiArray* array = readableOutput(outputs, name, outputTypes::int32, 1);
    if (array == nullptr) return std::nullopt;
    return static_cast<std::int32_t>((*array)[0]);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    // A steady clock, so changes to the wall clock do not skew the measured time.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sonalith::sortformer
