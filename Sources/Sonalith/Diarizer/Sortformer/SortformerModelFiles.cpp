#include "Sonalith/Diarizer/Sortformer/SortformerModelFiles.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Shared/ScratchFolder.hpp"

namespace sonalith::sortformer {

namespace fs = std::filesystem;

std::shared_ptr<const ml::Model> loadCompilingPackage(const fs::path& packagePath,
                                                      const ml::ModelConfiguration& configuration) {
    const ScratchFolder scratch("sonalith-sortformer-compile-");
    return ml::Model::load(ml::compileModel(packagePath, scratch.path()), configuration);
}

std::optional<std::vector<float>> floatOutput(const ml::FeatureProvider& outputs, const std::string& name,
                                              ml::MultiArrayDataType dataType) {
    const auto value = outputs.featureValue(name);
    const ml::MultiArray* array = value ? value->multiArrayValue() : nullptr;
    if (array == nullptr || array->dataType() != dataType) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    if (dataType == ml::MultiArrayDataType::Float32 && array->isDense()) {
        const float* data = array->data<float>();
        std::copy(data, data + values.size(), values.begin());
        return values;
    }
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((*array)[static_cast<std::int64_t>(i)]);
    return values;
}

std::optional<std::int32_t> firstIntOutput(const ml::FeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    const ml::MultiArray* array = value ? value->multiArrayValue() : nullptr;
    if (array == nullptr || array->dataType() != ml::MultiArrayDataType::Int32 || array->count() < 1) return std::nullopt;
    return static_cast<std::int32_t>((*array)[0]);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sonalith::sortformer
