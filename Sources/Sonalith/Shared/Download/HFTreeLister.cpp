#include "Sonalith/Shared/Download/HFTreeLister.hpp"

#include "Platform/Net/Url.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace sonalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

bool isInsideFolder(const std::string& path, const std::string& folder) {
    return folder.empty() || path.starts_with(folder + "/");
}

std::vector<RemoteFile> listFolder(const std::string& repo, const std::string& startingAt,
                                   const HFTreeLister::IncludePredicate& include, const HFTreeLister::FetchFunction& fetch);

void collectPage(const std::string& repo, const std::string& startingAt, const nlohmann::json& items,
                 const HFTreeLister::IncludePredicate& include, const HFTreeLister::FetchFunction& fetch,
                 std::vector<RemoteFile>& results) {
    for (const auto& item : items) {
        const auto path = item.find("path");
        const auto type = item.find("type");
        if (path == item.end() || type == item.end() || !path->is_string() || !type->is_string()) continue;
        const std::string itemPath = path->get<std::string>();
        const std::string itemType = type->get<std::string>();
        if (itemType != "directory" && itemType != "file") continue;
        RegistryPath::requireSafe(itemPath);
        if (itemType == "directory") {
            // A folder that is not below the one listed could lead the walk in circles.
            if (!isInsideFolder(itemPath, startingAt)) {
                logger().warning("Skipping folder " + itemPath + " listed outside " +
                                 (startingAt.empty() ? std::string("repo root") : startingAt));
                continue;
            }
            if (!include(itemPath, true)) continue;
            auto nested = listFolder(repo, itemPath, include, fetch);
            results.insert(results.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
        } else if (include(itemPath, false)) {
            const auto size = item.find("size");
            const bool hasSize = size != item.end() && size->is_number_integer();
            results.push_back(RemoteFile{itemPath, hasSize ? size->get<std::int64_t>() : -1});
        }
    }
}

std::vector<RemoteFile> listFolder(const std::string& repo, const std::string& startingAt,
                                   const HFTreeLister::IncludePredicate& include, const HFTreeLister::FetchFunction& fetch) {
    const std::string treePath = startingAt.empty() ? "tree/main" : "tree/main/" + net::percentEncodePath(startingAt);
    const std::string firstUrl = ModelRegistry::apiModels(repo, treePath);
    const auto firstOrigin = net::Url::parse(firstUrl);
    std::vector<RemoteFile> results;
    std::set<std::string> visited;
    std::optional<std::string> next = firstUrl;
    while (next) {
        if (visited.contains(*next)) {
            logger().warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                             " repeats " + *next + "; stopping after " + std::to_string(visited.size()) + " page(s).");
            break;
        }
        visited.insert(*next);
        const net::HttpResponse response = fetch(*next);
        if (response.statusCode == 429 || response.statusCode == 503) {
            throw DownloadError::rateLimited(static_cast<int>(response.statusCode),
                                             "Rate limited while " +
                                                 (startingAt.empty() ? std::string("listing files")
                                                                     : "listing files in " + startingAt) +
                                                 " (HTTP " + std::to_string(response.statusCode) + ")");
        }
        HFClient::validateJSONResponse(response.body, startingAt);
        const nlohmann::json body = nlohmann::json::parse(response.body);
        if (!body.is_array() || !std::all_of(body.begin(), body.end(), [](const auto& e) { return e.is_object(); })) {
            throw DownloadError::invalidResponse();
        }
        collectPage(repo, startingAt, body, include, fetch, results);
        next = HFClient::nextPageURL(response);
        if (next) {
            const auto nextUrl = net::Url::parse(*next);
            if (!firstOrigin || !nextUrl || !nextUrl->sameOrigin(*firstOrigin)) {
                logger().warning("Not following a next-page link to another origin while listing " +
                                 (startingAt.empty() ? std::string("repo root") : startingAt));
                next.reset();
            }
        }
    }
    return results;
}

}  // namespace

HFTreeLister::FetchFunction HFTreeLister::fetch(const net::HttpSession& session, std::stop_token stop) {
    return [&session, stop](const std::string& url) {
        if (HFClient::offlineMode()) {
            const auto parsed = net::Url::parse(url);
            throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path : url) + ")");
        }
        net::HttpRequest request;
        request.url = url;
        request.timeoutSeconds = DownloadConfig::defaultConfig().timeout;
        HFClient::authorize(request);
        return session.send(request, stop);
    };
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                               const IncludePredicate& include, const FetchFunction& fetch) {
    if (!startingAt.empty()) RegistryPath::requireSafe(startingAt);
    return listFolder(repoRemotePath, startingAt, include, fetch);
}

}  // namespace sonalith
