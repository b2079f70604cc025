/*
 * Lists a repository's files by walking its folders with an explicit stack of FolderWalk records
 * instead of recursion. On each turn, TreeWalk::run looks at the top record and does one of three
 * things: hands out the next entry of the page in hand, fetches that folder's next page, or pops
 * the finished folder. Entering a subfolder pushes it, so its files come out before the rest of
 * the parent's page. Page and entry counts are shared across all folders of one walk, while
 * repeated cursors and the allowed origin are tracked per folder. fetch builds the network-backed
 * FetchFunction, and listTree checks the starting folder before running a walk.
 */
#include "Sonalith/Shared/Download/HFTreeLister.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/Net/NetError.hpp"
#include "Platform/Net/Url.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/ListingPageReader.hpp"
#include "Sonalith/Shared/Download/RegistryPath.hpp"

#include <set>

namespace sonalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// A listed folder as a log line shows it: the registry chose its name.
std::string folderLabel(const std::string& folder) { return folder.empty() ? std::string("repo root") : printableText(folder); }

// A '/' must follow the prefix, so folder "a" contains "a/b" but not "ab"; the empty folder is the
// repository root and contains every path.
bool isInsideFolder(const std::string& path, const std::string& folder) {
    return folder.empty() || path.starts_with(folder + "/");
}

// One folder being listed: the page in hand, how far the walk has read it, and the page after it.
struct FolderWalk {
    std::string folder;
    int depth = 0;
    // Starts as the folder's first page URL, so the first page is loaded the same way as every
    // later one; empty once no further page is to be read.
    std::optional<std::string> nextUrl;
    // Origin of the folder's first page, which every next-page link must share; if that URL failed
    // to parse, every next link is refused.
    std::optional<net::Url> origin;
    // Page URLs already fetched for this folder, used to stop a cursor that loops back.
    std::set<std::string> visited;
    std::vector<ListingEntry> page;
    std::size_t position = 0;
};

// The walk keeps its folders on a stack of its own, so a registry that nests folders without
// end meets the depth limit instead of the end of the call stack. Files come out in registry
// order, a folder's files standing where the folder was listed.
class TreeWalk {
public:
    // include_ and fetch_ are held by reference; a TreeWalk lives only within the listTree call
    // that received them.
    TreeWalk(std::string repo, const HFTreeLister::IncludePredicate& include, const HFTreeLister::FetchFunction& fetch,
             const HFTreeLister::Limits& limits)
        : repo_(std::move(repo)), include_(include), fetch_(fetch), limits_(limits) {}

    std::vector<RemoteFile> run(const std::string& startingAt) {
        enter(startingAt, 0);
        while (!stack_.empty()) {
            FolderWalk& walk = stack_.back();
            if (walk.position < walk.page.size()) {
                // The entry is moved into a local, and position advanced, before take runs: take
                // may push a folder onto stack_, which can reallocate it and move the FolderWalk
                // that walk refers to.
                const ListingEntry entry = std::move(walk.page[walk.position++]);
                take(entry, walk.folder, walk.depth);
            } else if (walk.nextUrl) {
                loadNextPage(walk);
            } else {
                stack_.pop_back();
            }
        }
        return std::move(results_);
    }

private:
    void enter(const std::string& folder, int depth) {
        // The listed folder has depth 0, so with maxDepth 64 a folder 65 levels down is refused.
        if (depth > limits_.maxDepth) {
            logger().error("Listing of " + folderLabel(folder) + " is nested deeper than " +
                           std::to_string(limits_.maxDepth) + " folders; giving up");
            throw DownloadError::invalidResponse();
        }
        const std::string treePath = folder.empty() ? "tree/main" : "tree/main/" + net::percentEncodePath(folder);
        const std::string firstUrl = ModelRegistry::apiModels(repo_, treePath);
        stack_.push_back(FolderWalk{.folder = folder, .depth = depth, .nextUrl = firstUrl,
                                    .origin = net::Url::parse(firstUrl)});
    }

    void take(const ListingEntry& entry, const std::string& folder, int depth) {
        // Entries without a path or type, or of any other type, are skipped silently; a kept path
        // that is not safe throws before it is used.
        if (!entry.path || !entry.type || (*entry.type != "directory" && *entry.type != "file")) return;
        const std::string& path = *entry.path;
        RegistryPath::requireSafe(path);
        if (*entry.type == "file") {
            if (include_(path, false)) results_.push_back(RemoteFile{path, entry.size});
            return;
        }
        // A folder that is not below the one listed could lead the walk in circles.
        if (!isInsideFolder(path, folder)) {
            logger().warning("Skipping folder " + printableText(path) + " listed outside " + folderLabel(folder));
            return;
        }
        // The predicate decides whether to descend; an entered folder is listed next, ahead of the
        // rest of this page.
        if (include_(path, true)) enter(path, depth + 1);
    }

    void loadNextPage(FolderWalk& walk) {
        const std::string url = *walk.nextUrl;
        // Cleared before fetching, so a page without a usable next link leaves the folder
        // finished.
        walk.nextUrl.reset();
        // A repeated URL ends only this folder, with a warning and its entries so far kept,
        // instead of failing the whole walk.
        if (!walk.visited.insert(url).second) {
            logger().warning("Pagination cursor for " + folderLabel(walk.folder) + " repeats " + printableText(url) +
                             "; stopping after " + std::to_string(walk.visited.size()) + " page(s).");
            return;
        }
        // Counted over all folders: with maxPages 1000, the 1001st fetch throws.
        if (++pagesFetched_ > limits_.maxPages) {
            logger().error("Listing passed " + std::to_string(limits_.maxPages) + " pages; giving up");
            throw DownloadError::invalidResponse();
        }
        const net::HttpResponse response = fetchPage(url, walk.folder);
        // Only the remaining entry budget is allowed on this page. Example: with maxEntries
        // 1,000,000 and 999,990 already seen, this page may hold 10 elements; an 11th makes
        // readListingPage throw.
        walk.page = readListingPage(response.body, limits_.maxEntries - entriesSeen_);
        walk.position = 0;
        entriesSeen_ += static_cast<std::int64_t>(walk.page.size());
        walk.nextUrl = sameOriginNextPage(response, walk);
    }

    // An oversize reported by the transport becomes invalidResponse, as an oversized body does
    // below; every other network error propagates unchanged.
    net::HttpResponse fetchPage(const std::string& url, const std::string& folder) {
        net::HttpResponse response;
        try {
            response = fetch_(url);
        } catch (const net::NetError& error) {
            if (error.kind == net::NetError::Kind::responseTooLarge) refuseOversizedPage(folder);
            throw;
        }
        // 429 and 503 are raised as rateLimited, carrying the status code, before the body is
        // checked as JSON.
        if (response.statusCode == 429 || response.statusCode == 503) {
            throw DownloadError::rateLimited(static_cast<int>(response.statusCode),
                                             "Rate limited while " +
                                                 (folder.empty() ? std::string("listing files")
                                                                 : "listing files in " + folder) +
                                                 " (HTTP " + std::to_string(response.statusCode) + ")");
        }
        // Checked again here, because a FetchFunction other than fetch() need not cap the body.
        if (static_cast<std::int64_t>(response.body.size()) > limits_.maxPageBytes) refuseOversizedPage(folder);
        // The folder is passed as the path named in an HTML-body error; it is empty for the
        // repository root.
        HFClient::validateJSONResponse(response.body, folder);
        return response;
    }

    [[noreturn]] void refuseOversizedPage(const std::string& folder) const {
        logger().error("Listing page of " + folderLabel(folder) + " is larger than " +
                       std::to_string(limits_.maxPageBytes) + " bytes; giving up");
        throw DownloadError::invalidResponse();
    }

    // Links are compared with the origin of the folder's first page, not the previous page's; a
    // link that fails to parse is refused like a foreign one.
    std::optional<std::string> sameOriginNextPage(const net::HttpResponse& response, const FolderWalk& walk) const {
        std::optional<std::string> next = HFClient::nextPageURL(response);
        if (!next) return std::nullopt;
        const auto nextUrl = net::Url::parse(*next);
        if (!walk.origin || !nextUrl || !nextUrl->sameOrigin(*walk.origin)) {
            logger().warning("Not following a next-page link to another origin while listing " +
                             folderLabel(walk.folder));
            return std::nullopt;
        }
        return next;
    }

    std::string repo_;
    const HFTreeLister::IncludePredicate& include_;
    const HFTreeLister::FetchFunction& fetch_;
    HFTreeLister::Limits limits_;
    std::vector<FolderWalk> stack_;
    std::vector<RemoteFile> results_;
    int pagesFetched_ = 0;
    std::int64_t entriesSeen_ = 0;
};

}  // namespace

// The lambda captures session by reference and the stop token by value. Offline mode is checked on
// every call, so turning it on stops a listing at its next page. The body cap is the default page
// byte limit, whatever limits listTree is given.
HFTreeLister::FetchFunction HFTreeLister::fetch(const net::HttpSession& session, std::stop_token stop) {
    return [&session, stop](const std::string& url) {
        if (HFClient::offlineMode()) {
            const auto parsed = net::Url::parse(url);
            throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path : url) + ")");
        }
        net::HttpRequest request;
        request.url = url;
        request.timeoutSeconds = DownloadConfig::defaultConfig().timeout;
        request.maxBodyBytes = Limits{}.maxPageBytes;
        HFClient::authorize(request);
        return session.send(request, stop);
    };
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                               const IncludePredicate& include, const FetchFunction& fetch,
                                               const Limits& limits) {
    // An empty startingAt lists from the repository root and skips the path check.
    if (!startingAt.empty()) RegistryPath::requireSafe(startingAt);
    return TreeWalk(repoRemotePath, include, fetch, limits).run(startingAt);
}

}  // namespace sonalith
