/*
 * Loads the streaming diarizer's segmentation and embedding models and times how long that takes.
 * There are two ways in. The hub route takes the required names from `ModelNames`, finds the
 * repository folder and models root, and asks `ModelHub` to fetch and load them with the chosen
 * compute units. The direct route loads two compiled bundles from paths the caller gives.
 * `load(from)` and `downloadIfNeeded` both forward to `download`. Each route fills a fresh
 * `DiarizerModels` and stamps its `compilationDuration` with the seconds measured on the steady
 * clock.
 */
#include "Sonalith/Diarizer/Core/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Uses the monotonic steady clock, so a wall-clock change during a long download cannot make the
// measured seconds negative or inflated.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A name absent from the map and a name mapped to a null pointer both become
// `modelDownloadFailed`, so a returned model is never null.
std::shared_ptr<const ml::Model> takeModel(const ModelHub::ModelMap& models, std::string_view name) {
    const auto found = models.find(std::string(name));
    if (found == models.end() || !found->second) throw DiarizerError::modelDownloadFailed();
    return found->second;
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        ProgressHandler progressHandler, std::stop_token stop) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    // The timer starts before the folder is resolved and the hub is called, so the duration covers
    // fetching, purging and retrying as well as compiling.
    const auto start = Clock::now();
    const fs::path directory = to.value_or(defaultModelsDirectory());
    // Only the compute units are taken from the configuration, so fields such as
    // `allowLowPrecisionAccumulationOnGPU` have no effect on this route.
    const ml::ComputeUnits computeUnits = configuration.value_or(defaultConfiguration()).computeUnits;
    // Copies the names from the set into a vector, so the hub receives them in the set's sorted
    // order with no duplicates.
    const std::vector<std::string> modelNames(requiredModelNames().begin(), requiredModelNames().end());
    // The hub keeps the repository in root/"speaker-diarization" whatever the last component of
    // `to` is called, and it alone purges and retries: only that folder is ever deleted.
    const fs::path repository = MLModelConfigurationUtils::repositoryFolder(Repo::diarizer, directory);
    const fs::path root = MLModelConfigurationUtils::modelsRoot(Repo::diarizer, repository);
    const ModelHub::ModelMap models = ModelHub::loadModels(Repo::diarizer, modelNames, root, computeUnits, std::nullopt,
                                                           std::move(progressHandler), stop);
    DiarizerModels loaded;
    // The segmentation model is checked first, so when both are missing the error comes from this
    // line.
    loaded.segmentationModel = takeModel(models, ModelNames::Diarizer::segmentationFile);
    loaded.embeddingModel = takeModel(models, ModelNames::Diarizer::embeddingFile);
    loaded.compilationDuration = secondsSince(start);
    return loaded;
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<ml::ModelConfiguration>& configuration,
                                    ProgressHandler progressHandler, std::stop_token stop) {
    // Applies the default here, so `download` always receives a concrete path; its own `value_or`
    // then changes nothing.
    return download(from.value_or(defaultModelsDirectory()), configuration, std::move(progressHandler), stop);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<ml::ModelConfiguration>& configuration,
                                                ProgressHandler progressHandler, std::stop_token stop) {
    return download(to, configuration, std::move(progressHandler), stop);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<ml::ModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    // Unlike `download`, the whole configuration reaches the loader.
    const ml::ModelConfiguration used = configuration.value_or(defaultConfiguration());
    const auto start = Clock::now();
    DiarizerModels loaded;
    // Loads in order; if this load throws, the embedding bundle is never opened and no partial
    // result escapes.
    loaded.segmentationModel = ml::Model::load(localSegmentationModel, used);
    loaded.embeddingModel = ml::Model::load(localEmbeddingModel, used);
    loaded.compilationDuration = secondsSince(start);
    return loaded;
}

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
    // `getenv` returns null only when the variable is unset, so a set but empty "CI" still selects
    // the reduced compute units.
    const bool onCi = std::getenv("CI") != nullptr;
    return ml::ModelConfiguration{.computeUnits = onCi ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all,
                                  .allowLowPrecisionAccumulationOnGPU = true};
}

}  // namespace sonalith
