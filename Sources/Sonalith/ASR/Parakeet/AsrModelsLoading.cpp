/*
 * Downloads and loads Parakeet model sets through the model hub, which always works in the parent
 * folder of the given directory. download fetches by trial-loading each model spec through the hub
 * and dropping it, then fetches the vocabulary directly if it is still absent. load runs its work
 * inside loadWholeSet: each round rebuilds the set from scratch, front end first, then decoder and
 * joint, an optional CTC head for tdtCtc110m, then the vocabulary. The round calls confirmSameSet
 * after every hub call and again at its end. isModelValid instead loads files directly on the CPU,
 * bypassing the hub.
 */
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/Download/WholeSetLoad.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

// A model file and the compute units it is loaded with.
struct ModelSpec {
    std::string fileName;
    ml::ComputeUnits computeUnits;
};

std::string computeUnitsName(ml::ComputeUnits units) {
    switch (units) {
    case ml::ComputeUnits::cpuOnly:
    case ml::ComputeUnits::cpuAndGPU:
    case ml::ComputeUnits::all:
    case ml::ComputeUnits::cpuAndNeuralEngine: return ml::toString(units);
    }
    // Only a value outside the four named units reaches here. For example, a cast 7 gives
    // "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

fs::path withoutTrailingSeparator(const fs::path& directory) {
    fs::path normalized = directory;
    while (!normalized.empty() && normalized.filename().empty() && normalized != normalized.root_path()) {
        normalized = normalized.parent_path();
    }
    return normalized;
}

// The folder that holds the repository folders, which is where the hub works.
fs::path modelsRootOf(const fs::path& directory) {
    // For example, "/m/parakeet/" gives "/m"; the hub finds each repository's folder beneath it.
    return withoutTrailingSeparator(directory).parent_path();
}

std::shared_ptr<ml::Model> loadThroughHub(AsrModelVersion version, const ModelSpec& spec, const fs::path& root,
                                          ParakeetEncoderPrecision precision, const ProgressHandler& handler) {
    // Each call asks the hub for one file only, with the version's repository and hub variant. Hub
    // exceptions propagate to the caller.
    ModelHub::ModelMap models = ModelHub::loadModels(AsrModelFiles::repository(version), {spec.fileName}, root,
                                                     spec.computeUnits, AsrModelFiles::hubVariant(version, precision),
                                                     handler);
    auto found = models.find(spec.fileName);
    // A map without the file gives null, which callers treat as a failed load.
    return found == models.end() ? nullptr : found->second;
}

std::vector<ModelSpec> downloadSpecs(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    using CU = ml::ComputeUnits;
    // In a fused set all three models use cpuAndNeuralEngine. In a split set the preprocessor is
    // pinned to cpuOnly, as it is in loadFrontEnd.
    if (hasFusedEncoder(version)) {
        return {{AsrModelFiles::preprocessorFile(version), CU::cpuAndNeuralEngine},
                {AsrModelFiles::decoderFile(version), CU::cpuAndNeuralEngine},
                {AsrModelFiles::jointFile(version), CU::cpuAndNeuralEngine}};
    }
    return {{AsrModelFiles::preprocessorFile(version), CU::cpuOnly},
            {*AsrModelFiles::encoderFile(version, precision), CU::cpuAndNeuralEngine},
            {AsrModelFiles::decoderFile(version), CU::cpuAndNeuralEngine},
            {AsrModelFiles::jointFile(version), CU::cpuAndNeuralEngine}};
}

// The optional CTC head of a tdtCtc110m set: a local bundle first, then its own repository.
// Never fails the load.
std::shared_ptr<ml::Model> loadCtcHead(const fs::path& root, ml::ComputeUnits units, const ProgressHandler& handler) {
    // The local bundle is looked for in the tdtCtc110m repository folder, but the hub fallback
    // uses the separate parakeetCtc110m repository.
    const AppLogger& logger = AsrModels::logger();
    const std::string headFile(ModelNames::ASR::ctcHeadFile);
    const fs::path local = root / Repo(Repo::parakeetTdtCtc110m).folderName() / headFile;
    std::error_code existsError;
    if (fs::exists(local, existsError)) {
        try {
            ml::ModelConfiguration configuration;
            configuration.computeUnits = units;
            std::shared_ptr<ml::Model> head = ml::Model::load(local, configuration);
            logger.info("[Beta] Loaded CTC head model from local directory");
            return head;
        } catch (const std::exception&) {
            logger.warning("CTC head model found but failed to load: " + local.string());
        }
    }
    try {
        ModelHub::ModelMap models = ModelHub::loadModels(Repo::parakeetCtc110m, {headFile}, root, units,
                                                         std::nullopt, handler);
        if (auto found = models.find(headFile); found != models.end()) {
            logger.info("[Beta] Loaded CTC head model from HF repo");
            return found->second;
        }
    } catch (const std::exception& error) {
        logger.warning(std::string("CTC head model not available: ") + error.what());
    }
    return nullptr;
}

using SpecLoader = std::function<std::shared_ptr<ml::Model>(const ModelSpec&)>;

// The preprocessor and, for a split front end, the encoder: the first of the set's hub calls.
void loadFrontEnd(AsrModels& models, ParakeetEncoderPrecision encoderPrecision,
                  std::optional<ml::ComputeUnits> encoderComputeUnits, const SpecLoader& loadSpec) {
    const AppLogger& logger = AsrModels::logger();
    const AsrModelVersion version = models.version;
    // The configuration's units apply to the fused preprocessor and, unless encoderComputeUnits
    // overrides them, to the encoder. The split preprocessor always runs cpuOnly.
    const ml::ComputeUnits units = models.configuration.computeUnits;
    const std::string preprocessorFile = AsrModelFiles::preprocessorFile(version);
    std::vector<ModelSpec> frontEnd;
    if (hasFusedEncoder(version)) {
        frontEnd = {{preprocessorFile, units}};
    } else {
        frontEnd = {{preprocessorFile, ml::ComputeUnits::cpuOnly},
                    {*AsrModelFiles::encoderFile(version, encoderPrecision), encoderComputeUnits.value_or(units)}};
    }
    // A null model does not stop the loop, so both front-end files are attempted before the checks
    // below report which one is missing.
    for (const ModelSpec& spec : frontEnd) {
        std::shared_ptr<ml::Model> model = loadSpec(spec);
        if (!model) {
            continue;
        }
        logger.info("Loaded " + spec.fileName + " with compute units: " + computeUnitsName(spec.computeUnits));
        (spec.fileName == preprocessorFile ? models.preprocessor : models.encoder) = std::move(model);
    }
    if (!models.preprocessor) {
        throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    }
    if (!hasFusedEncoder(version) && !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
}

void loadDecoderAndJoint(AsrModels& models, const SpecLoader& loadSpec) {
    const AsrModelVersion version = models.version;
    const ml::ComputeUnits units = models.configuration.computeUnits;
    // Decoder and joint always take the configuration's units; encoderComputeUnits is not applied
    // here. A decoder failure throws before the joint is tried.
    models.decoder = loadSpec({AsrModelFiles::decoderFile(version), units});
    if (!models.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load decoder model");
    }
    const std::string jointFile = AsrModelFiles::jointFile(version);
    models.joint = loadSpec({jointFile, units});
    if (!models.joint) {
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointFile +
            (version == AsrModelVersion::v3 ? " (required for v3; delete the models directory to force a fresh download)"
                                            : ""));
    }
    AsrModels::logger().info("Loaded " + jointFile);
}

}  // namespace

fs::path AsrModels::download(std::optional<fs::path> to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, ProgressHandler progressHandler) {
    // Without `to`, the version's default cache directory is used. Its parent becomes the hub root
    // below.
    const fs::path target = to ? *to : defaultCacheDirectory(version);
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path root = modelsRootOf(target);
    if (force) {
        // Only the version folder is ours to replace; the caller's directory may be anything,
        // even a folder holding other data.
        const fs::path folder = versionFolder(target, version);
        std::error_code existsError;
        // symlink_status also finds a dangling symlink, and remove_all then removes the link
        // itself. A removal error throws and aborts the download.
        if (fs::exists(fs::symlink_status(folder, existsError))) {
            fs::remove_all(folder);
        }
    } else if (modelsExist(target, version, encoderPrecision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }
    // Each model is loaded once so that the hub fetches whatever is missing; the loaded object is
    // discarded. A hub exception ends the download with whatever was already fetched left on disk.
    for (const ModelSpec& spec : downloadSpecs(version, encoderPrecision)) {
        loadThroughHub(version, spec, root, encoderPrecision, progressHandler);
    }
    // This runs after the models, so it sees whatever files their repository fetches placed in the
    // folder.
    ensureVocabularyDownloaded(version, encoderPrecision, target);
    logger().info("Successfully downloaded ASR models");
    return target;
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision /*encoderPrecision*/,
                                           const fs::path& targetDirectory) {
    const fs::path folder = versionFolder(targetDirectory, version);
    const std::string fileName = AsrModelFiles::vocabularyFile(version);
    const fs::path path = folder / fileName;
    std::error_code existsError;
    // A vocabulary brought by the repository is kept and nothing is fetched. An exists error also
    // lands here as absent.
    if (fs::exists(path, existsError)) {
        return;
    }
    logger().info("Vocabulary " + fileName + " missing after model download; fetching directly");
    const std::string url = ModelRegistry::resolveModel(AsrModelFiles::repository(version).remotePath(), fileName);
    const std::string data = ModelHub::fetchFile(url, fileName, 4, 1.0);
    // This is a no-op when the folder exists, and creates it when it does not.
    fs::create_directories(folder);
    writeAtomically(path, data);
    // Integer division: 2047 bytes is logged as "1 KB".
    logger().info("Downloaded vocabulary " + fileName + " (" + std::to_string(data.size() / 1024) + " KB)");
}

AsrModels AsrModels::load(const fs::path& directory, std::optional<ml::ModelConfiguration> configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<ml::ComputeUnits> encoderComputeUnits, ProgressHandler progressHandler) {
    logger().info("Loading ASR models from: " + directory.string());
    // With no configuration given, the default (cpuAndNeuralEngine) configuration is used for
    // every model.
    const ml::ModelConfiguration chosen = configuration ? *configuration : defaultConfiguration();
    const fs::path root = modelsRootOf(directory);
    AsrModels models;
    // Each bundle is a hub call of its own, and any of them may replace the set on disk (a damaged
    // decoder brings a whole new set): the models kept must all be the set that is there at the end.
    loadWholeSet(versionFolder(directory, version), [&](SetLoadRound& round) {
        // Every hub load is followed at once by confirmSameSet, so loadWholeSet learns of a set
        // replacement as soon as it happens.
        const SpecLoader loadSpec = [&](const ModelSpec& spec) {
            std::shared_ptr<ml::Model> model = loadThroughHub(version, spec, root, encoderPrecision, progressHandler);
            round.confirmSameSet();
            return model;
        };
        // This resets the set so that a repeated round keeps no model from an earlier one.
        models = AsrModels{};
        models.version = version;
        models.configuration = chosen;
        loadFrontEnd(models, encoderPrecision, encoderComputeUnits, loadSpec);
        loadDecoderAndJoint(models, loadSpec);
        if (version == AsrModelVersion::tdtCtc110m) {
            // The head goes through loadCtcHead, not loadSpec, so it gets no confirmSameSet of its
            // own, and its failure yields null rather than failing the round.
            models.ctcHead = loadCtcHead(root, chosen.computeUnits, progressHandler);
        }
        // The vocabulary is read inside the round, so the final confirmation below also covers it.
        models.vocabulary = loadVocabulary(directory, version);
        round.confirmSameSet();
    });
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadFromCache(std::optional<ml::ModelConfiguration> configuration, AsrModelVersion version,
                                   std::optional<ml::ComputeUnits> encoderComputeUnits, ProgressHandler progressHandler) {
    // The encoder precision is always int8 here; only the version picks the folder.
    return load(defaultCacheDirectory(version), std::move(configuration), version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, std::move(progressHandler));
}

AsrModels AsrModels::loadWithAutoRecovery(std::optional<fs::path> directory,
                                          std::optional<ml::ModelConfiguration> configuration,
                                          std::optional<ml::ComputeUnits> encoderComputeUnits,
                                          ProgressHandler progressHandler) {
    // Always v3 and int8, whichever directory is given.
    const fs::path from = directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3);
    return load(from, std::move(configuration), AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, std::move(progressHandler));
}

AsrModels AsrModels::downloadAndLoad(std::optional<fs::path> to, std::optional<ml::ModelConfiguration> configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<ml::ComputeUnits> encoderComputeUnits,
                                     ProgressHandler progressHandler) {
    // Without force, download returns at once when the set is present. load then reads from the
    // returned target, which is `to` or the default folder.
    const fs::path directory = download(std::move(to), false, version, encoderPrecision, progressHandler);
    return load(directory, std::move(configuration), version, encoderPrecision, encoderComputeUnits,
                std::move(progressHandler));
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path directory = defaultCacheDirectory(version);
    // Checks files first, so a missing file is reported without any load attempt.
    if (!modelsExist(directory, version, encoderPrecision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    ml::ModelConfiguration configuration;
    // CPU only, so the check does not depend on other compute units. The vocabulary is only
    // checked for existence by modelsExist, and the CTC head is not checked at all.
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    std::vector<std::pair<std::string, std::string>> checks = {{"Preprocessor", AsrModelFiles::preprocessorFile(version)}};
    // tdtCtc110m has no encoder file, so its check list is preprocessor, decoder and joint.
    if (const auto encoderFile = AsrModelFiles::encoderFile(version, encoderPrecision)) {
        checks.emplace_back("Encoder", *encoderFile);
    }
    checks.emplace_back("Decoder", AsrModelFiles::decoderFile(version));
    checks.emplace_back("Joint", AsrModelFiles::jointFile(version));
    const fs::path folder = versionFolder(directory, version);
    for (const auto& [displayName, fileName] : checks) {
        try {
            // Loading goes straight from the version folder, with no hub, so nothing is fetched or
            // repaired. The loaded model is dropped at once.
            ml::Model::load(folder / fileName, configuration);
        } catch (const std::exception& error) {
            logger().error("Model validation failed: " + displayName + " - " + error.what());
            return false;
        }
    }
    return true;
}

}  // namespace sonalith
