/*
 * Locates, checks, fetches and loads an offline recogniser's model set as an
 * OfflineModelSetDescription describes it. download lets one fetch of a repository run at a time
 * through a lock per repository, and keeps a complete set unless forced. A forced fetch goes into
 * a uniquely named staging folder that replaceFolderWith swaps in. loadModels loads each named
 * bundle with its own compute units and compiles a package into a temporary folder when no
 * compiled bundle exists. loadVocabulary turns vocab.json into a token map.
 */
#include "Sonalith/ASR/Shared/OfflineModelSet.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/JsonReader.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/ModelHub.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/UUID.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace sonalith::OfflineModelSet {
namespace {

namespace fs = std::filesystem;

// The lock is keyed by the repository's integer value. `guard` protects only the map. Entries are
// never erased, so the returned mutex lives for the rest of the process.
std::mutex& downloadLock(Repo repo) {
    static std::mutex guard;
    static std::map<int, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& entry = locks[repo.value()];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

// Removes a folder when it goes, unless released: the temporary folders of a forced download.
class RemovedOnExit {
public:
    explicit RemovedOnExit(fs::path path) : path_(std::move(path)) {}
    // Removal errors are ignored, so the destructor never throws. An empty path removes nothing.
    ~RemovedOnExit() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

private:
    fs::path path_;
};

// Fetches into a sibling folder and puts the result in place of the old set only when the
// whole fetch succeeded.
void downloadReplacing(const OfflineModelSetDescription& set, const fs::path& root, const fs::path& folder,
                       ProgressHandler progressHandler) {
    // The random UUID gives each run a staging folder of its own.
    const std::string unique = UUID::random().uuidString();
    const fs::path stagingRoot = root / (".download-" + unique);
    // The staging root is removed on every exit, also when the hub throws, so the set at `folder`
    // stays untouched on failure.
    RemovedOnExit staging(stagingRoot);
    ModelHub::download(set.repo, stagingRoot, set.hubVariant, {}, std::move(progressHandler));
    // The fetched set is taken from the repository's folder under the staging root, the same
    // layout a direct download has under the models root.
    replaceFolderWith(folder, stagingRoot / set.repo.folderName());
}

ml::ModelConfiguration configurationFor(ml::ComputeUnits units) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

std::shared_ptr<const ml::Model> loadModel(const std::string& name, const fs::path& folder,
                                           const ml::ModelConfiguration& configuration, const std::string& engineWord) {
    // A compiled bundle is preferred over a package of the same name.
    const fs::path compiled = folder / (name + ".mlmodelc");
    if (fs::exists(compiled)) return ml::Model::load(compiled, configuration);
    const fs::path package = folder / (name + ".mlpackage");
    if (!fs::exists(package)) throw ASRError::processingFailed(engineWord + " model not found: " + name);
    // The compiled bundle goes to a folder of its own, not into the model folder; the model
    // keeps everything it read, so the folder can go once it is loaded.
    const fs::path output = fs::temp_directory_path() / ("sonalith-compiled-" + UUID::random().uuidString());
    // The compiled output is deleted after loading, and also when compiling or loading throws.
    RemovedOnExit removed(output);
    return ml::Model::load(ml::compileModel(package, output), configuration);
}

}  // namespace

fs::path modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path modelFolder(const OfflineModelSetDescription& set) { return modelsRootDirectory() / set.repo.folderName(); }

// Only existence is tested, and error codes are swallowed, so an unreadable path counts as
// missing.
bool modelsExist(const fs::path& folder, const OfflineModelSetDescription& set) {
    std::error_code ignored;
    for (const auto& name : set.modelNames) {
        if (!fs::exists(folder / (name + ".mlmodelc"), ignored)) return false;
    }
    return fs::exists(folder / "vocab.json", ignored);
}

fs::path download(const OfflineModelSetDescription& set, bool force, ProgressHandler progressHandler) {
    const AppLogger logger(set.loggerCategory);
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / set.repo.folderName();
    // The lock is taken before the existence check. Two callers therefore cannot both find the set
    // incomplete and fetch it together; the second waits and then finds it complete.
    std::lock_guard lock(downloadLock(set.repo));
    if (!force && modelsExist(folder, set)) {
        logger.info(set.engineWord + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + set.engineWord + " models from HuggingFace...");
    if (force) {
        downloadReplacing(set, root, folder, std::move(progressHandler));
    } else {
        // Without `force` the hub writes straight into the models root; only the forced path
        // stages.
        ModelHub::download(set.repo, root, set.hubVariant, {}, std::move(progressHandler));
    }
    logger.info("Successfully downloaded " + set.engineWord + " models");
    return folder;
}

std::vector<std::shared_ptr<const ml::Model>> loadModels(const fs::path& folder, const OfflineModelSetDescription& set) {
    std::vector<std::shared_ptr<const ml::Model>> models;
    // computeUnits is indexed in step with modelNames and is not bounds-checked, so the
    // description must give one entry per model.
    for (size_t i = 0; i < set.modelNames.size(); ++i) {
        models.push_back(loadModel(set.modelNames[i], folder, configurationFor(set.computeUnits[i]), set.engineWord));
    }
    return models;
}

TokenVocabulary loadVocabulary(const fs::path& folder) {
    const std::string text = readFileText(folder / "vocab.json");
    // Text that does not parse becomes a null JSON value. It matches neither branch and throws the
    // parse error below.
    const nlohmann::json json = tryReadJson(text).value_or(nlohmann::json());
    auto isString = [](const nlohmann::json& value) { return value.is_string(); };
    TokenVocabulary vocabulary;
    // Position is the id: ["<s>", "a"] gives 0 -> "<s>" and 1 -> "a". An empty array gives an
    // empty vocabulary.
    if (json.is_array() && std::all_of(json.begin(), json.end(), isString)) {
        for (size_t i = 0; i < json.size(); ++i) vocabulary[static_cast<int64_t>(i)] = json[i].get<std::string>();
        return vocabulary;
    }
    // Every value must be a string. A key that is not a signed decimal is skipped, so {"3": "x",
    // "bos": "y"} gives only 3 -> "x".
    if (json.is_object() && std::all_of(json.begin(), json.end(), isString)) {
        for (const auto& [key, value] : json.items()) {
            if (auto id = TextRules::parseSignedDecimal(key)) vocabulary[*id] = value.get<std::string>();
        }
        return vocabulary;
    }
    throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

}  // namespace sonalith::OfflineModelSet
