/*
 * Counts, per bundle folder, how many listed files lie inside it. At construction it decides once
 * whether each bundle is staged, meaning nothing stands at its place yet. destinationFor sends
 * files of staged bundles into the staging folder, and fileDone counts them down, renaming the
 * folder into place after the last.
 */
#include "Sonalith/Shared/Download/BundleStaging.hpp"

#include "Platform/Base/StepHook.hpp"

#include "Platform/Base/AtomicFileWrite.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"


namespace sonalith {

namespace fs = std::filesystem;

BundleStaging::BundleStaging(fs::path repoFolder, const std::vector<std::string>& relativePaths)
    : repoFolder_(std::move(repoFolder)) {
    for (const auto& relative : relativePaths) {
        if (const auto bundle = bundleFolderOf(relative)) ++bundles_[*bundle].remainingFiles;
    }
    for (auto& [name, bundle] : bundles_) {
        std::error_code error;
        // symlink_status looks at the entry itself, so even a dangling symbolic link at the
        // bundle's place counts as present.
        bundle.isStaged = !fs::exists(fs::symlink_status(RegistryPath::joinInside(repoFolder_, name), error));
    }
}

std::optional<std::string> BundleStaging::bundleFolderOf(const std::string& relative) {
    std::size_t start = 0;
    while (true) {
        const auto slash = relative.find('/', start);
        if (slash == std::string::npos) return std::nullopt;
        const std::string_view component(relative.data() + start, slash - start);
        // Only components followed by a slash are tested, so a file named like a bundle is not
        // one: "X.mlpackage/Data/m.bin" gives "X.mlpackage", while "a/X.mlmodelc" gives none.
        if (component.ends_with(".mlmodelc") || component.ends_with(".mlpackage")) return relative.substr(0, slash);
        start = slash + 1;
    }
}

fs::path BundleStaging::destinationFor(const std::string& relative) const {
    const auto bundle = bundleFolderOf(relative);
    if (!bundle || !bundles_.at(*bundle).isStaged) return RegistryPath::joinInside(repoFolder_, relative);
    // For example, "a/X.mlmodelc/w.bin" of a staged bundle goes to "a/X.mlmodelc.staging/w.bin". A
    // path not listed at construction makes map::at throw.
    return RegistryPath::joinInside(repoFolder_, *bundle + stagingSuffix + relative.substr(bundle->size()));
}

void BundleStaging::fileDone(const std::string& relative) {
    const auto name = bundleFolderOf(relative);
    if (!name) return;
    Bundle& bundle = bundles_.at(*name);
    // A count already at 0 stops here, so extra calls after the rename do nothing. A bundle filled
    // in place only counts down.
    if (bundle.remainingFiles == 0 || --bundle.remainingFiles > 0 || !bundle.isStaged) return;
    const fs::path place = RegistryPath::joinInside(repoFolder_, *name);
    const fs::path staged = place.string() + stagingSuffix;
    if (!placeIfAbsent(staged, place)) {
        throw fs::filesystem_error("cannot put the bundle in place: something else is there now", staged, place,
                                   std::make_error_code(std::errc::file_exists));
    }
    bundle.isStaged = false;
    passStep();
}

}  // namespace sonalith
