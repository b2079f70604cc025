#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace sonalith {

// A model bundle with the wrong shape, or a folder the cache refuses to touch.
class ModelCacheError : public SonalithError {
public:
    enum class Kind {
        fileNoSuchFile,       // "Model file not found: " + name
        fileReadCorruptFile,  // "Model path is not a directory: " + name, or "Missing coremldata.bin in model: " + name
        symbolicLink,         // "Refusing to follow a symbolic link in the models directory: " + path
    };

    static ModelCacheError fileNoSuchFile(std::filesystem::path path, const std::string& message);
    static ModelCacheError fileReadCorruptFile(std::filesystem::path path, const std::string& message);
    static ModelCacheError symbolicLink(std::filesystem::path path);

    Kind kind;
    std::filesystem::path path;  // the file the message is about

private:
    ModelCacheError(Kind kind, std::filesystem::path path, const std::string& message);
};

// File-system checks between the models directory and the model loaders. Stateless; two
// callers working on the same folder are coordinated only by `purgeCorruptedCache`.
class ModelCache {
public:
    // The names (sorted) for which nothing exists at `folder` / name; names with slashes are
    // nested paths.
    static std::vector<std::string> missingModels(const std::filesystem::path& folder, const std::set<std::string>& models);

    // A compiled bundle counts as loadable only when it is a folder with "coremldata.bin"
    // directly inside. Throws ModelCacheError otherwise.
    static void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);

    // Creates `folder`. Below `modelsRoot` a plain file standing where a folder belongs is
    // removed (with a warning) and replaced by a folder; a symbolic link there is never
    // followed (ModelCacheError::symbolicLink). Nothing at or above `modelsRoot`, and nothing
    // outside it, is ever removed. Throws std::filesystem::filesystem_error when a step fails.
    static void createDirectoryRobustly(const std::filesystem::path& folder, const std::filesystem::path& modelsRoot);

    // Deletes the folder and everything in it while holding its RepositoryLock, so that no
    // download into it runs meanwhile, and only when `isStillCorrupted` (asked under the lock)
    // answers true: another download may have replaced the set while this caller waited.
    // Returns whether the folder was deleted. A missing folder is not an error, and a deletion
    // that fails is logged. Throws what taking the lock throws (CancellationError on a stop
    // request) and what `isStillCorrupted` throws.
    static bool purgeCorruptedCache(const std::filesystem::path& folder, const std::function<bool()>& isStillCorrupted,
                                    std::stop_token stop = {});
};

}  // namespace sonalith
