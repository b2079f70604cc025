/*
 * Builds the default model configuration and the model folder paths. The data folder comes from
 * XDG_DATA_HOME when it is an absolute path, otherwise from the home folder. Repository folders
 * are matched and stripped by comparing path elements from the end.
 */
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

#include "Sonalith/Shared/HomeDirectory.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace sonalith {
namespace {

// The user's data folder, the Linux counterpart of the Application Support folder. The XDG
// rules say to ignore a relative XDG_DATA_HOME: it would move the models with the working folder.
std::filesystem::path userDataDirectory() {
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && *dataHome == '/') {
        return dataHome;
    }
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& folder) {
    std::filesystem::path normalized = folder;
    // A trailing separator leaves an empty last element, so "models/" becomes "models"; the root
    // "/" is kept as it is, and an empty path stays empty.
    while (!normalized.empty() && normalized.filename().empty() && normalized != normalized.root_path()) {
        normalized = normalized.parent_path();
    }
    return normalized;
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

std::filesystem::path MLModelConfigurationUtils::repositoryFolder(Repo repo, const std::filesystem::path& folder) {
    const std::filesystem::path normalized = withoutTrailingSeparator(folder);
    const std::filesystem::path repository = repo.folderName();
    // The comparison is by path elements, so a folder named "xb" does not match a repository name
    // ending in "b". With the name "a/b", "/data/a/b/" returns "/data/a/b", and "/data/other" also
    // returns "/data/a/b".
    const std::vector<std::filesystem::path> folderParts(normalized.begin(), normalized.end());
    const std::vector<std::filesystem::path> repositoryParts(repository.begin(), repository.end());
    // The folder must have more elements than the name, so a folder that is only the name is not
    // treated as already ending with it.
    if (folderParts.size() > repositoryParts.size() &&
        std::equal(repositoryParts.rbegin(), repositoryParts.rend(), folderParts.rbegin())) {
        return normalized;
    }
    return normalized.parent_path() / repository;
}

std::filesystem::path MLModelConfigurationUtils::modelsRoot(Repo repo, const std::filesystem::path& repositoryFolder) {
    std::filesystem::path root = repositoryFolder;
    const std::filesystem::path repository = repo.folderName();
    // Takes one parent step per element of the name, so "/data/a/b" with the name "a/b" gives
    // "/data". The folder is expected without a trailing separator, as repositoryFolder returns
    // it, because a trailing separator costs an extra step.
    for (auto part = repository.begin(); part != repository.end(); ++part) {
        root = root.parent_path();
    }
    return root;
}

ml::DictionaryFeatureProvider compatPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                               const ml::PredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace sonalith
