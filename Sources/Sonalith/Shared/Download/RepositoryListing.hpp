#pragma once

#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/HFTreeLister.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace sonalith {

// What the registry lists of a repository for one download: its required files, each with the
// path it takes inside the repository folder (`relativePaths[i]` belongs to `files[i]`).
struct RepositoryListing {
    std::set<std::string> required;
    std::vector<RemoteFile> files;
    std::vector<std::string> relativePaths;

    // Lists the repository's required files and `additionalModelNames` (bundles in the
    // repository's sub-folder, with the companion files that live at its root). Throws
    // DownloadError for an unsafe name and what the listing throws.
    static RepositoryListing list(Repo repo, const std::optional<std::string>& variant,
                                  const std::set<std::string>& additionalModelNames, const net::HttpSession& session,
                                  const std::stop_token& stop);

    // Throws DownloadError::invalidArtifact for a file listed as empty: a model set's files all
    // hold bytes, and an empty one would make a set that counts as installed and never loads.
    void refuseEmptyFiles() const;

    // Whether every listed file is a regular file in `folder` (a link is followed) with its listed
    // size (any size when the listing gives none): the set the registry would send again.
    bool isMatchedBy(const std::filesystem::path& folder) const;
};

}  // namespace sonalith
