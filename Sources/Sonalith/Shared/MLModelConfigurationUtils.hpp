#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Repo.hpp"

#include <filesystem>
#include <optional>

namespace sonalith {

// The default model configuration and the one place on disk where every model repository
// lives. Stateless; safe from any thread.
namespace MLModelConfigurationUtils {

// Low-precision accumulation allowed and the given compute units; nothing else set.
ml::ModelConfiguration defaultConfiguration(ml::ComputeUnits computeUnits);

// "$XDG_DATA_HOME/Sonalith/Models" (or "~/.local/share/Sonalith/Models" when the variable is
// unset, empty or a relative path, which the XDG rules say to ignore), followed by the
// repository's folder name when one is given. Creates nothing; callers create the folders they
// need.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

// The one folder that holds a repository's set for a folder a caller names: the folder itself
// when it already ends with the repository's folder name (which may be nested, "a/b"), else its
// parent joined with that name, which is where the model hub keeps the repository.
std::filesystem::path repositoryFolder(Repo repo, const std::filesystem::path& folder);

// The models root the hub works in for a repository folder: the folder without the
// repository's folder name.
std::filesystem::path modelsRoot(Repo repo, const std::filesystem::path& repositoryFolder);

}  // namespace MLModelConfigurationUtils

// A prediction with the model's own error passed on unchanged. Predictions are synchronous
// here; the name keeps the call sites of the engine's other model users uniform.
ml::DictionaryFeatureProvider compatPrediction(const ml::Model& model, const ml::FeatureProvider& input,
                                               const ml::PredictionOptions& options = {});

}  // namespace sonalith
