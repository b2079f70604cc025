/*
 * Finds, downloads and loads the CTC bundle: a mel-spectrogram model, an audio encoder and a JSON
 * vocabulary from token id to text. download makes sure the files are in the repository folder;
 * force wipes that folder first. load gets both models from ModelHub and then reads the
 * vocabulary, and downloadAndLoad runs the two in turn. loadDirect bypasses ModelHub, loading from
 * a plain folder and compiling the package when a direct load fails. A missing model or vocabulary
 * throws AsrModelsError.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/ScratchFolder.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/NumberText.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

// A function-local static, built on first use and shared by every function here.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

const std::string kMelName(ModelNames::CTC::melSpectrogramPath);
const std::string kEncoderName(ModelNames::CTC::audioEncoderPath);

// symlink_status counts a dangling symlink as present; an error reading the status counts as
// absent.
bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Null when ModelHub returned no model under `name`.
std::shared_ptr<ml::Model> found(const ModelHub::ModelMap& models, const std::string& name) {
    const auto entry = models.find(name);
    return entry == models.end() ? nullptr : entry->second;
}

// The path is loaded as it is first. If that throws any std::exception, it is compiled into a
// scratch folder and loaded from there. A compile failure is rethrown as ModelError carrying both
// messages, and a failing second load propagates unchanged.
std::shared_ptr<ml::Model> loadCompilingIfNeeded(const fs::path& path, const std::string& name,
                                                 const ml::ModelConfiguration& configuration) {
    if (!isPresent(path)) throw AsrModelsError::modelNotFound(name, path);
    std::shared_ptr<ml::Model> model;
    try {
        model = ml::Model::load(path, configuration);
    } catch (const std::exception& loadError) {
        logger().info("Direct load failed, attempting compilation...");
        // The runtime reads everything at load, so the compiled copy can go at once.
        const ScratchFolder scratch("sonalith-ctc-compile-");
        fs::path compiled;
        try {
            compiled = ml::compileModel(path, scratch.path());
        } catch (const ml::ModelError& compileError) {
            // A damaged compiled bundle is no package either: the compiler's complaint alone
            // ("Manifest.json is missing") would hide what is wrong with it.
            throw ml::ModelError(compileError.kind, std::string(compileError.what()) +
                                                        " (loading it as a compiled model failed first: " +
                                                        loadError.what() + ")");
        }
        // Returns from inside the catch, so the "Loaded directly" message is logged only when the
        // first load succeeds.
        return ml::Model::load(compiled, configuration);
    }
    logger().info("Loaded " + name + " directly from: " + path.string());
    return model;
}

AsrModelsError notAVocabulary(const fs::path& path, const std::string& problem) {
    return AsrModelsError::loadingFailed("CTC vocabulary " + path.string() + " " + problem);
}

}  // namespace

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

// Every required model and the vocabulary must be present; if any one is absent this is false and
// download fetches again.
bool CtcModels::modelsExist(const fs::path& folder) {
    const auto& required = ModelNames::CTC::requiredModels();
    return std::all_of(required.begin(), required.end(), [&](const auto& name) { return isPresent(folder / name); }) &&
           isPresent(folder / ModelNames::CTC::vocabularyPath);
}

ml::ModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
}

// Keys are ids written as text and values must be strings. Keys int64FromText cannot read are
// skipped silently. When two keys read as the same id, emplace keeps the first.
std::unordered_map<int64_t, std::string> CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path path = folder / ModelNames::CTC::vocabularyPath;
    if (!isPresent(path)) throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), path);
    const std::optional<nlohmann::json> parsed = tryReadJson(readFileText(path));
    if (!parsed) throw notAVocabulary(path, "is not valid JSON");
    const nlohmann::json& json = *parsed;
    // Any other shape would load as an empty vocabulary and quietly give a blank id of 0.
    if (!json.is_object() || !std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
        throw notAVocabulary(path, "is not a JSON object of token texts");
    }
    std::unordered_map<int64_t, std::string> vocabulary;
    for (const auto& [name, text] : json.items()) {
        if (const std::optional<int64_t> id = int64FromText(name)) vocabulary.emplace(*id, text.template get<std::string>());
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force,
                             std::stop_token stop) {
    const Repo repository = repo(variant);
    const fs::path target =
        MLModelConfigurationUtils::repositoryFolder(repository, to ? *to : defaultCacheDirectory(variant));
    logger().info("Preparing CTC models (" + displayName(variant) + ") at: " + target.string());
    // With force, the whole target folder is removed and everything is fetched again. Without it,
    // a complete set of files skips ModelHub altogether.
    if (force) {
        if (isPresent(target)) fs::remove_all(target);
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }
    const fs::path root = MLModelConfigurationUtils::modelsRoot(repository, target);
    // Each model gets its own ModelHub::loadModels call; the returned models are not kept here.
    for (const std::string& name : {kMelName, kEncoderName}) {
        ModelHub::loadModels(repository, {name}, root, ml::ComputeUnits::cpuAndNeuralEngine, std::nullopt, {}, stop);
    }
    logger().info("Successfully downloaded CTC models (" + displayName(variant) + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant, std::stop_token stop) {
    const Repo repository = repo(variant);
    const fs::path set = MLModelConfigurationUtils::repositoryFolder(repository, folder);
    logger().info("Loading CTC models (" + displayName(variant) + ") from: " + set.string());
    // The configuration is fixed before the models load, so ModelHub receives its compute units.
    CtcModels models{.configuration = defaultConfiguration(), .variant = variant};
    const ModelHub::ModelMap loaded =
        ModelHub::loadModels(repository, {kMelName, kEncoderName}, MLModelConfigurationUtils::modelsRoot(repository, set),
                             models.configuration.computeUnits, std::nullopt, {}, stop);
    models.melSpectrogram = found(loaded, kMelName);
    models.encoder = found(loaded, kEncoderName);
    // If either model is missing, the load fails as a whole; no partial bundle is returned.
    if (!models.melSpectrogram || !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    // The vocabulary is read from the repository folder itself, not from the models root.
    models.vocabulary = loadVocabulary(set);
    logger().info("Successfully loaded CTC models (" + displayName(variant) + ") and vocabulary");
    return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant, std::stop_token stop) {
    // force is false, so files already present are reused without fetching.
    return load(download(to, variant, false, stop), variant, stop);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    CtcModels models{.configuration = defaultConfiguration(), .variant = variant};
    models.melSpectrogram = loadCompilingIfNeeded(folder / kMelName, std::string(ModelNames::CTC::melSpectrogram),
                                                  models.configuration);
    models.encoder = loadCompilingIfNeeded(folder / kEncoderName, std::string(ModelNames::CTC::audioEncoder),
                                           models.configuration);
    logger().info(std::string("CTC models loaded with computeUnits: ") + ml::toString(models.configuration.computeUnits));
    models.vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) +
                  " vocab tokens)");
    return models;
}

}  // namespace sonalith
