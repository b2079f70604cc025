#pragma once

#include "Platform/ModelRuntime/ModelConfiguration.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}

// Token id to text piece, as the offline recognisers' "vocab.json" gives it.
using TokenVocabulary = std::unordered_map<int64_t, std::string>;

// One offline recogniser's model set as it lies in one repository: the bundles to load, in
// order, with their compute units, and the words its log lines and messages use.
struct OfflineModelSetDescription {
    Repo repo;
    std::string engineWord;                       // "Paraformer", "SenseVoice"
    std::string loggerCategory;                   // "ParaformerModels", ...
    std::optional<std::string> hubVariant;        // what the hub fetches; none: every bundle
    std::vector<std::string> modelNames;          // without ".mlmodelc", in load order
    std::vector<ml::ComputeUnits> computeUnits;   // one per model
};

// The design both offline model sets share: where a set lives, whether it is complete,
// fetching it through the model hub and loading it. Stateless apart from one lock per
// repository that lets only one download of a set run at a time in the process.
namespace OfflineModelSet {

// The engine's models directory; nothing is created.
std::filesystem::path modelsRootDirectory();
// The root joined with the repository's folder name.
std::filesystem::path modelFolder(const OfflineModelSetDescription& set);

// Every model of the set (".mlmodelc") and "vocab.json" exist in `folder` (by name only).
bool modelsExist(const std::filesystem::path& folder, const OfflineModelSetDescription& set);

// Fetches the set into its model folder and returns the folder. Without `force` a complete set
// is kept as it is. With `force` the set is fetched into a temporary sibling folder and swapped
// in only once it arrived, so a failed download keeps the models that were there. Errors of
// the hub (offline mode among them) pass through.
std::filesystem::path download(const OfflineModelSetDescription& set, bool force, ProgressHandler progressHandler);

// The set's models loaded from `folder`, in its order: a compiled bundle, else a package
// compiled into a temporary folder first. A model with neither throws
// ASRError::processingFailed(engineWord + " model not found: " + name).
std::vector<std::shared_ptr<const ml::Model>> loadModels(const std::filesystem::path& folder,
                                                         const OfflineModelSetDescription& set);

// "vocab.json" of `folder`: an array of strings (position = id) or an object of strings keyed
// by decimal ids (other keys skipped). Anything else throws ASRError::processingFailed
// ("Failed to parse vocab.json (expected array or dict)"); a read failure passes through.
TokenVocabulary loadVocabulary(const std::filesystem::path& folder);

}  // namespace OfflineModelSet

}  // namespace sonalith
