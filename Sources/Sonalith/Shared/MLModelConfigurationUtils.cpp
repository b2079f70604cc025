#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include <cstdlib>

#include "Sonalith/Shared/HomeDirectory.hpp"

namespace sonalith {
namespace {

// The user's data folder, the Linux counterpart of the Application Support folder.
std::filesystem::path userDataDirectory() {
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && *dataHome != '\0') {
        return dataHome;
    }
    return homeDirectory() / ".local" / "share";
}

}  // namespace

ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = computeUnits;
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path directory = userDataDirectory() / "Sonalith" / "Models";
    if (repo) {
        directory /= repo->folderName();
    }
    return directory;
}

ml::DictionaryFeatureProvider compatPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                               const ml::PredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonalith
