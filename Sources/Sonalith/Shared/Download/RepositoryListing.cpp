/*
 * Works out which files of a repository one download takes, and the local path each one gets. list
 * gathers the required names and checks that each is safe. It then lists the tree under the
 * sub-folder through selectionRule's predicate. When there is a sub-folder, it adds companion
 * files that exist only outside it. Last, it strips the sub-folder prefix to build relativePaths,
 * index for index with files. refuseEmptyFiles and isMatchedBy then read that pair of vectors.
 */
#include "Sonalith/Shared/Download/RepositoryListing.hpp"

#include "Sonalith/ModelNames.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"

#include <algorithm>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Returns the text after the last slash, or the whole path when it has none; "a/b/c.json" gives
// "c.json".
std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Which listed entries a repository download takes: its required files, in its sub-folder.
HFTreeLister::IncludePredicate selectionRule(const std::optional<std::string>& subPath,
                                             const std::set<std::string>& required) {
    // Each required name becomes a folder prefix with a trailing slash. With subPath "v2" and name
    // "Enc.mlmodelc", the prefix is "v2/Enc.mlmodelc/". The slash keeps "Enc.mlmodelc2" from
    // matching.
    std::vector<std::string> patterns;
    for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
    return [subPath, patterns](const std::string& path, bool isDirectory) {
        auto startsWithPattern = [&] {
            return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return path.starts_with(p); });
        };
        // Matches a directory that is an ancestor of a pattern, so the lister descends into it.
        // Without a sub-folder, directory "Enc.mlmodelc" is entered because "Enc.mlmodelc/" begins
        // the pattern "Enc.mlmodelc/".
        auto patternBelow = [&] {
            return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.starts_with(path + "/"); });
        };
        if (isDirectory) {
            // Every directory inside the sub-folder is walked; the file rules below decide what is
            // kept.
            if (subPath && (path == *subPath || path.starts_with(*subPath + "/"))) return true;
            if (!subPath && patterns.empty()) return true;
            return startsWithPattern() || patternBelow();
        }
        // A file inside a bundle comes only with its bundle: a bundle the repository lists but
        // the download does not want would otherwise arrive in part and count as present.
        const bool isInsideBundle =
            path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
        if (isInsideBundle && !patterns.empty()) return startsWithPattern();
        // Inside a sub-folder, .json and .model files are always kept, as are .bin files and files
        // in a required bundle. Everything is kept when nothing is required. Files outside the
        // sub-folder are left to rootFallback.
        if (subPath) {
            if (!path.starts_with(*subPath + "/")) return false;
            if (path.ends_with(".json") || path.ends_with(".model")) return true;
            return startsWithPattern() || path.ends_with(".bin") || patterns.empty();
        }
        // Without a sub-folder, .json and .txt files are kept alongside the required bundles.
        return patterns.empty() || startsWithPattern() || path.ends_with(".json") || path.ends_with(".txt");
    };
}

// Required companion files that live at the repository root rather than in the sub-folder.
std::vector<RemoteFile> rootFallback(Repo repo, const std::set<std::string>& required,
                                     const std::vector<RemoteFile>& listed, const HFTreeLister::FetchFunction& fetch) {
    // Collects the base names the sub-folder listing already found. Bundles are skipped because
    // they are folders, not companion files.
    std::set<std::string> names;
    for (const auto& file : listed) names.insert(lastComponent(file.path));
    std::set<std::string> leftovers;
    for (const auto& name : required) {
        if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
        if (!names.contains(lastComponent(name))) leftovers.insert(lastComponent(name));
    }
    // When nothing is missing, returns without a second listing request.
    if (leftovers.empty()) return {};
    // Lists again from the repository root and keeps any file whose last component is one of the
    // missing names.
    return HFTreeLister::listTree(
        repo.remotePath(), "",
        [&leftovers](const std::string& path, bool isDirectory) {
            return !isDirectory && leftovers.contains(lastComponent(path));
        },
        fetch);
}

}  // namespace

RepositoryListing RepositoryListing::list(Repo repo, const std::optional<std::string>& variant,
                                          const std::set<std::string>& additionalModelNames,
                                          const net::HttpSession& session, const std::stop_token& stop) {
    RepositoryListing listing;
    listing.required = ModelNames::getRequiredModelNames(repo, variant);
    listing.required.insert(additionalModelNames.begin(), additionalModelNames.end());
    // An unsafe name throws here, before any listing request is made.
    for (const auto& name : listing.required) RegistryPath::requireSafe(name);
    const std::optional<std::string>& subPath = repo.subPath();
    const auto fetch = HFTreeLister::fetch(session, stop);
    listing.files = HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""),
                                           selectionRule(subPath, listing.required), fetch);
    if (subPath) {
        auto extra = rootFallback(repo, listing.required, listing.files, fetch);
        listing.files.insert(listing.files.end(), extra.begin(), extra.end());
    }
    const std::string prefix = subPath ? *subPath + "/" : std::string();
    for (const auto& file : listing.files) {
        // Files found by the root fallback do not start with the prefix, so they keep their
        // repository path.
        listing.relativePaths.push_back(subPath && file.path.starts_with(prefix) ? file.path.substr(prefix.size())
                                                                                 : file.path);
    }
    return listing;
}

void RepositoryListing::refuseEmptyFiles() const {
    for (const auto& file : files) {
        // Only a size of exactly zero is refused; a negative size passes.
        if (file.size == 0) throw DownloadError::invalidArtifact(file.path, "listed as empty");
    }
}

bool RepositoryListing::isMatchedBy(const fs::path& folder) const {
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::error_code error;
        const fs::path local = RegistryPath::joinInside(folder, relativePaths[i]);
        // fs::status follows a link. Any error, or anything other than a regular file, means the
        // folder does not match.
        if (!fs::is_regular_file(fs::status(local, error))) return false;
        const auto size = fs::file_size(local, error);
        // A listed size below zero accepts any local size. A failing file_size sets the error and
        // also rejects the folder.
        if (error || (files[i].size >= 0 && static_cast<std::int64_t>(size) != files[i].size)) return false;
    }
    return true;
}

}  // namespace sonalith
