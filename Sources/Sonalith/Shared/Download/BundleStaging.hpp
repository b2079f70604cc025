#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// Decides where each file of a repository download is written, so that a compiled bundle's
// folder ("X.mlmodelc", "X.mlpackage") appears only once every listed file of it is there.
//
// A bundle that is not in place yet is filled in "X.mlmodelc.staging" beside its place and
// renamed into it when its last file is done; an interrupted download leaves only the staging
// folder, which the next download resumes. Whatever appeared at the bundle's place meanwhile is
// never replaced: the rename is refused and the staging folder kept. A bundle folder that exists
// already is filled in place. Files outside bundles go straight to their place (each is renamed in whole by the
// file downloader). Not thread-safe: one download uses one instance.
class BundleStaging {
public:
    // `relativePaths`: every file the download will fetch, relative to `repoFolder`.
    BundleStaging(std::filesystem::path repoFolder, const std::vector<std::string>& relativePaths);

    // The local path of the file at `relative` (checked to stay inside the repository folder).
    std::filesystem::path destinationFor(const std::string& relative) const;
    // Marks the file done; after the last file of a staged bundle, renames the bundle into place.
    // Throws std::filesystem::filesystem_error when something stands at the bundle's place by then.
    void fileDone(const std::string& relative);

    static constexpr const char* stagingSuffix = ".staging";

    // "a/X.mlmodelc/weights/weight.bin" -> "a/X.mlmodelc": the path up to the first bundle folder
    // on the way to the file at `relative`, if any.
    static std::optional<std::string> bundleFolderOf(const std::string& relative);

private:
    struct Bundle {
        std::size_t remainingFiles = 0;
        bool isStaged = false;
    };

    std::filesystem::path repoFolder_;
    std::map<std::string, Bundle> bundles_;
};

}  // namespace sonalith
