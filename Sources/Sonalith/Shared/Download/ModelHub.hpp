#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace sonalith {

// The engine's one way of getting a catalogue repository onto the machine and loading its
// compiled models.
//
// Lists the repository at the registry, fetches what the repository's required files and the
// caller's model names ask for (with resume and retry), checks that every required file
// arrived, validates each bundle's layout and loads it. A file the registry lists as empty is
// refused (DownloadError::invalidArtifact) before anything is written. When loading or
// validating a local bundle fails, the set is compared with the registry's listing: a set the
// registry cannot list (unreachable, refused) or whose every listed file is in place with its
// listed size is kept as it is and the load's error reaches the caller; otherwise the set is
// replaced whole by the registry's (SetReplacement: fetched beside it, under the folder's
// RepositoryLock, with everything the old folder holds beyond the listing kept, swapped in at once)
// and loaded once more. A replacement that fails or is refused leaves the old folder as it was,
// and the log says why; what it fetched waits beside the set for the next attempt, and goes once
// a load of the set succeeds without it. A concurrent load that replaced the set meanwhile is found under the
// lock, and what it fetched is loaded instead. Every load first finishes a replacement that was
// killed after its swap.
// When a transfer fails, the fetch is tried once more without deleting anything, so complete
// files and resumable partial files survive. Neither happens in offline mode or after a
// cancellation. A load that fetches nothing leaves no folder it made (the models folder, the
// repository's) behind. Progress only moves forward, ending at 1.0.
//
// Stateless apart from the process-wide offline switch (shared with HFClient).
class ModelHub {
public:
    using ModelMap = std::map<std::string, std::shared_ptr<ml::Model>>;
    using SkipPredicate = std::function<bool(const std::string& path)>;

    static bool offlineMode();
    static void setOfflineMode(bool offline);
    static const net::HttpSession& session();

    // Loads every name of `modelNames` (bundle names such as "Encoder.mlmodelc") from
    // `directory` / repo.folderName(), downloading what is missing first.
    static ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                               const std::filesystem::path& directory, ml::ComputeUnits computeUnits,
                               const std::optional<std::string>& variant = std::nullopt,
                               ProgressHandler progressHandler = {}, std::stop_token stop = {});

    // Fetches the repository's files into `to` / repo.folderName().
    static void download(Repo repo, const std::filesystem::path& to,
                         const std::optional<std::string>& variant = std::nullopt,
                         const std::set<std::string>& additionalModelNames = {}, ProgressHandler progressHandler = {},
                         const std::optional<net::SessionConfiguration>& configuration = std::nullopt,
                         std::stop_token stop = {});

    // Fetches one folder of a repository into `to`, keeping the listed paths (used for
    // synthesis assets). Paths for which `shouldSkip` answers true are left out.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                                     ProgressHandler progressHandler = {}, SkipPredicate shouldSkip = {},
                                     std::stop_token stop = {});

    // One small registry file into memory, with retries.
    static std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                 double minBackoff, std::stop_token stop = {});
    // One authorised GET, answered as it comes (no status check, no retry).
    static net::HttpResponse fetchWithAuth(const std::string& url, std::stop_token stop = {});

    // Deletes `directory` / repo.folderName() and what a replacement of it left beside it, never a
    // folder of that name that the replacement did not make.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    // Deletes the models directory and the legacy cache "~/.cache/sonalith", as the user's own
    // (TreeRemoval: a set protected with `chmod -R a-w` goes too). Does not throw: an entry that
    // cannot be removed (one in a folder of another owner) stays, and a warning names it; the
    // other cache is removed all the same, and "All model caches cleared" is logged only when
    // both went.
    static void clearAllCaches();
};

}  // namespace sonalith
