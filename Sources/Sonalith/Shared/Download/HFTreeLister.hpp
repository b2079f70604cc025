#pragma once

#include "Platform/Net/HttpSession.hpp"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonalith {

// One file of a repository listing: its path inside the repository and its listed size in
// bytes (-1 when the listing gives none).
struct RemoteFile {
    std::string path;
    std::int64_t size = -1;

    friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

// Bounds of one listing, far above any real repository, so that a registry that answers
// with endless folders, pages or bodies ends in DownloadError::invalidResponse instead of
// exhausting the stack, memory or time.
struct TreeListingLimits {
    int maxDepth = 64;                              // folder levels below the one listed
    int maxPages = 1'000;                           // pages fetched, over every folder
    std::int64_t maxEntries = 1'000'000;            // listed elements, over every page
    std::int64_t maxPageBytes = 16 * 1024 * 1024;   // body of one page
};

// Lists the files of one registry repository, page by page, descending into the folders the
// caller wants. Stateless; several listings may run at once.
class HFTreeLister {
public:
    // Fetches one listing page: the response with its body. Throws on transport failure.
    using FetchFunction = std::function<net::HttpResponse(const std::string& url)>;
    // (path, isDirectory): for a folder, whether to descend; for a file, whether to keep it.
    using IncludePredicate = std::function<bool(const std::string& path, bool isDirectory)>;

    using Limits = TreeListingLimits;

    // A fetch on `session` (which must outlive the returned function): refuses while offline (DownloadError::networkDisabled with
    // "listTree(" + URL path + ")"), sends a GET with the registry time-out and the bearer
    // token (registry origin only), and returns what the session answers. A body over
    // `Limits::maxPageBytes` is not collected (net::NetError::Kind::responseTooLarge).
    static FetchFunction fetch(const net::HttpSession& session, std::stop_token stop = {});

    // Every kept file, in registry order, a folder's files standing where the folder appeared.
    // Every listed path must be a safe relative path (DownloadError::unsafePath otherwise);
    // next-page links are followed only within the first page's origin, and a folder is
    // entered only when it lies inside the folder being listed. A listing past one of the
    // `limits`, or a page over its byte limit, fails with DownloadError::invalidResponse.
    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                            const IncludePredicate& include, const FetchFunction& fetch,
                                            const Limits& limits = {});
};

}  // namespace sonalith
