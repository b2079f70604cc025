/*
 * Describes a Parakeet model bundle: which encoder variant to use, which model files to download
 * or load, and where its set folder lies. The loader functions check the set folder for every
 * required file and download missing sets through ModelHub, optionally replacing the folder first.
 * They then load the models, require the core three plus any named joint, and finally parse the
 * vocabulary JSON into an id-to-token map.
 */
#include "Sonalith/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a filesystem error into "absent" instead of an exception.
bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

AsrModelsError parseFailure() {
    return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
}

// Accepts a JSON array whose index is the token id, so ["a","b"] gives 0→a and 1→b. It also
// accepts an object of string values whose decimal keys are the ids, skipping keys that do not
// parse. Unreadable text becomes null JSON and throws, as does any non-string value; an empty
// array or object gives an empty map.
std::unordered_map<int64_t, std::string> parseVocabulary(const std::string& text) {
    const nlohmann::json json = tryReadJson(text).value_or(nlohmann::json());
    std::unordered_map<int64_t, std::string> vocabulary;
    if (json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
        for (size_t i = 0; i < json.size(); ++i) {
            vocabulary.emplace(static_cast<int64_t>(i), json[i].get<std::string>());
        }
        return vocabulary;
    }
    if (json.is_object() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
        for (const auto& [name, value] : json.items()) {
            if (const std::optional<int64_t> id = TextRules::parseSignedDecimal(name)) {
                vocabulary.emplace(*id, value.template get<std::string>());
            }
        }
        return vocabulary;
    }
    throw parseFailure();
}

fs::path modelsRoot(const ParakeetModelFamily& family, const fs::path& set) {
    return MLModelConfigurationUtils::modelsRoot(family.modelRepo, set);
}

// Returns null for a name the hub did not return, so that load can report it.
std::shared_ptr<ml::Model> found(const ModelHub::ModelMap& models, const std::string& name) {
    const auto entry = models.find(name);
    return entry == models.end() ? nullptr : entry->second;
}

}  // namespace

// The float encoder is picked only when the family offers int8 and the caller declines it, falling
// back to encoderModelName if no float name exists. In every other case encoderModelName is used.
std::string ParakeetModelFamily::chosenEncoder(bool useInt8Encoder) const {
    if (supportsInt8Encoder && !useInt8Encoder) {
        return floatEncoderModelName.value_or(encoderModelName);
    }
    return encoderModelName;
}

// Produces a label for the log line: fp32 only when the loaded name matches the float encoder
// name, otherwise int8 for int8-capable families.
std::string ParakeetModelFamily::encoderKind(const std::string& loadedEncoder) const {
    if (!supportsInt8Encoder) {
        return "default";
    }
    return floatEncoderModelName && loadedEncoder == *floatEncoderModelName ? "fp32" : "int8";
}

// Lists the preprocessor, decoder and chosen encoder. With downloadBothEncoders on an int8-capable
// family the other variant follows, so a chosen float encoder adds encoderModelName. The joint
// comes last when the family names one.
std::vector<std::string> ParakeetModelFamily::downloadModelNames(bool useInt8Encoder, bool downloadBothEncoders) const {
    const std::string chosen = chosenEncoder(useInt8Encoder);
    std::vector<std::string> names{preprocessorModelName, decoderModelName, chosen};
    if (supportsInt8Encoder && downloadBothEncoders && floatEncoderModelName) {
        names.push_back(chosen == *floatEncoderModelName ? encoderModelName : *floatEncoderModelName);
    }
    if (jointModelName) {
        names.push_back(*jointModelName);
    }
    return names;
}

// Only the chosen encoder is loaded, never both.
std::vector<std::string> ParakeetModelFamily::loadModelNames(bool useInt8Encoder) const {
    std::vector<std::string> names{preprocessorModelName, chosenEncoder(useInt8Encoder), decoderModelName};
    if (jointModelName) {
        names.push_back(*jointModelName);
    }
    return names;
}

fs::path ParakeetModelFamily::setFolder(const fs::path& folder) const {
    return MLModelConfigurationUtils::repositoryFolder(modelRepo, folder);
}

fs::path parakeetDefaultCacheDirectory(Repo repo) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo);
}

namespace ParakeetBundleLoader {

ml::ModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine);
}

// Either encoder variant on disk satisfies the check, and the joint is required only when the
// family names one.
bool modelsExist(const ParakeetModelFamily& family, const fs::path& folder) {
    const fs::path set = family.setFolder(folder);
    const bool hasEncoder = family.supportsInt8Encoder && family.floatEncoderModelName
                                ? isPresent(set / family.encoderModelName) || isPresent(set / *family.floatEncoderModelName)
                                : isPresent(set / family.encoderModelName);
    return isPresent(set / family.preprocessorModelName) && isPresent(set / family.decoderModelName) && hasEncoder &&
           (!family.jointModelName || isPresent(set / *family.jointModelName)) &&
           isPresent(set / family.vocabularyFileName);
}

// Throws modelNotFound before reading when the file is absent; parse failures throw loadingFailed
// instead.
std::unordered_map<int64_t, std::string> loadVocabulary(const ParakeetModelFamily& family, const fs::path& folder) {
    const fs::path path = family.setFolder(folder) / family.vocabularyFileName;
    if (!isPresent(path)) {
        throw AsrModelsError::modelNotFound(family.vocabularyFileName, path);
    }
    std::unordered_map<int64_t, std::string> vocabulary = parseVocabulary(readFileText(path));
    AppLogger(family.logCategory)
        .info("Loaded " + family.familyName + " vocabulary with " + std::to_string(vocabulary.size()) +
              " tokens from " + path.string());
    return vocabulary;
}

fs::path download(const ParakeetModelFamily& family, std::optional<fs::path> to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, ProgressHandler progressHandler) {
    const AppLogger logger(family.logCategory);
    // The target is the repository's folder inside the caller's folder, or inside the default
    // cache when no folder is given.
    const fs::path target = family.setFolder(to ? *to : parakeetDefaultCacheDirectory(family.modelRepo));
    logger.info("Preparing " + family.familyName + " models at: " + target.string());
    if (force) {
        // Only the repository's own folder is ours to replace, whatever folder the caller named.
        std::error_code error;
        // symlink_status checks the link itself, so a dangling link is still removed. remove_all
        // is called here without an error_code and throws on failure.
        if (fs::exists(fs::symlink_status(target, error))) {
            fs::remove_all(target);
        }
    } else if (modelsExist(family, target)) {
        logger.info(family.familyName + " models already present at: " + target.string());
        return target;
    }
    // Requests every name from downloadModelNames, which includes both encoders when asked.
    ModelHub::loadModels(family.modelRepo, family.downloadModelNames(useInt8Encoder, downloadBothEncoders),
                         modelsRoot(family, target), ml::ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                         std::move(progressHandler));
    logger.info("Successfully downloaded " + family.familyName + " models");
    return target;
}

// Loads with the configuration's compute units, defaulting to CPU and Neural Engine. A missing
// core model, or a named but missing joint, throws loadingFailed. The vocabulary is read only
// after the models have loaded, and blankId comes from the family.
ParakeetLoadedModels load(const ParakeetModelFamily& family, const fs::path& folder, bool useInt8Encoder,
                          std::optional<ml::ModelConfiguration> configuration, ProgressHandler progressHandler) {
    const AppLogger logger(family.logCategory);
    const fs::path set = family.setFolder(folder);
    logger.info("Loading " + family.familyName + " models from: " + set.string());
    ParakeetLoadedModels loaded;
    loaded.configuration = configuration ? *configuration : defaultConfiguration();
    const std::string encoderName = family.chosenEncoder(useInt8Encoder);
    const ModelHub::ModelMap models =
        ModelHub::loadModels(family.modelRepo, family.loadModelNames(useInt8Encoder), modelsRoot(family, set),
                             loaded.configuration.computeUnits, std::nullopt, std::move(progressHandler));
    loaded.preprocessor = found(models, family.preprocessorModelName);
    loaded.encoder = found(models, encoderName);
    loaded.decoder = found(models, family.decoderModelName);
    if (!loaded.preprocessor || !loaded.encoder || !loaded.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + family.familyName +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    if (family.jointModelName) {
        loaded.joint = found(models, *family.jointModelName);
        if (!loaded.joint) {
            throw AsrModelsError::loadingFailed("Failed to load " + family.familyName + " joint model");
        }
    }
    logger.info("Loaded preprocessor, encoder (" + family.encoderKind(encoderName) + "), decoder" +
                (loaded.joint ? ", and joint" : ""));
    loaded.vocabulary = loadVocabulary(family, set);
    logger.info("Successfully loaded " + family.familyName + " models with " +
                std::to_string(loaded.vocabulary.size()) + " tokens");
    loaded.blankId = family.blankTokenId;
    return loaded;
}

}  // namespace ParakeetBundleLoader

}  // namespace sonalith
