#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestCertificate.hpp"

namespace sonalith::testsupport {

// An in-process HTTPS model registry on 127.0.0.1 for download tests.
//
// Serves repository listings ("/api/models/<owner>/<name>/tree/main[/<folder>]", a JSON
// array of "path", "type", "size" objects, paginated with a "Link" rel="next" header) and
// files ("/<owner>/<name>/resolve/main/<path>", with ETag, Range and If-Range). Faults can
// be queued per request path to make it misbehave. Its certificate is made on start; point
// the HTTP layer's extra CA file at `caFile()` to trust it. Thread-safe. Stopping waits for
// clients to close kept-alive connections (the HTTP layer's `closeIdleConnections`), up to
// the server's idle time-out of five seconds.
class LocalRegistry {
public:
    struct FileOptions {
        std::string etag;                  // strong ETag without quotes; empty: derived from the content
        bool weakEtag = false;             // send W/"..." instead
        bool sendEtag = true;
        std::string lastModified;          // sent when not empty
        std::string contentType = "application/octet-stream";
        std::optional<long> listedSize;    // size in the listing when it should differ from the content
        bool listSize = true;              // false: the listing omits "size"
    };

    enum class FaultAction {
        status,             // answer `status` with `body`, `contentType`, optional Retry-After
        dropAfterBytes,     // announce the full length, send `bytes` bytes, close the connection
        ignoreRange,        // answer 200 with the full file even to a range request
        truncateTo,         // answer 200 with only the first `bytes` bytes (a consistent length)
        wrongContentRange,  // answer 206 whose Content-Range starts at `bytes`, not where asked
        redirect,           // answer 302 to `location`
        unannouncedLength,  // answer 200 with the whole file in chunked encoding: no length, no range
        longUnannouncedBody,  // answer 200 with the file's content repeated to `bytes` bytes, chunked: no length
    };

    struct Fault {
        std::string path;   // the decoded request path it applies to
        std::optional<std::string> query;  // when set, only requests with this query ("cursor=1")
        FaultAction action = FaultAction::status;
        int status = 503;
        std::optional<std::string> retryAfter;
        std::string body;
        std::string contentType = "text/plain";
        std::size_t bytes = 0;
        std::string location;
        int times = 1;
    };

    struct RecordedRequest {
        std::string path;                            // decoded
        std::string query;                           // "cursor=1" or empty
        std::map<std::string, std::string> headers;  // names lower-cased
    };

    LocalRegistry();
    // A second server (another origin) that presents the same certificate, so one extra CA
    // file trusts both.
    explicit LocalRegistry(const TestCertificate& certificate);
    ~LocalRegistry();
    LocalRegistry(const LocalRegistry&) = delete;
    LocalRegistry& operator=(const LocalRegistry&) = delete;

    // Serves everything below `path` ("/api/local-models/hub"), as a registry behind a
    // gateway would; requests outside it get 404. Paths in faults and records stay as sent.
    void setMountPath(std::string path);
    // Answers every request with `status` (none: serve normally again).
    void failEveryRequest(std::optional<int> status);

    std::string baseUrl() const;                    // "https://127.0.0.1:<port>"
    const std::filesystem::path& caFile() const;    // the certificate as PEM
    const TestCertificate& certificate() const;

    void addFile(const std::string& repo, const std::string& path, std::string content);
    void addFile(const std::string& repo, const std::string& path, std::string content, FileOptions options);
    // Serves every regular file below `folder` at its path relative to `folder`.
    void addFolder(const std::string& repo, const std::filesystem::path& folder);
    void removeFile(const std::string& repo, const std::string& path);
    // Changes the content (and so the derived ETag) of a file already served.
    void replaceContent(const std::string& repo, const std::string& path, std::string content);
    // Listings return at most this many entries per page.
    void setPageSize(std::size_t entries);
    // Serves this body (and, when given, this Link header) for the folder's listing instead
    // of the generated one. `folder` is "" for the root.
    void setListingOverride(const std::string& repo, const std::string& folder, std::string body,
                            std::optional<std::string> linkHeader = std::nullopt);
    void addFault(Fault fault);
    // Misbehaving listings: `folder` of `repo` and every folder below it lists one folder
    // below itself ("<folder>/d", "<folder>/d/d", ...), without end.
    void setEndlessNesting(const std::string& repo, const std::string& folder = "");
    // Every page of the folder's listing holds one file and links to a next page never served
    // before, without end.
    void setEndlessPages(const std::string& repo, const std::string& folder);

    std::vector<RecordedRequest> requests() const;
    // Requests whose recorded path starts with `pathPrefix`. Paths are recorded as sent, under
    // the mount path when one is set: a prefix outside it would count only requests the
    // registry refuses, so it throws std::invalid_argument.
    std::size_t requestCount(const std::string& pathPrefix = "/") const;
    // Requests for files of `repo` whose path in the repository starts with `pathPrefix` (any
    // file when empty), wherever the registry is mounted. Throws std::invalid_argument when the
    // registry has never served such a file, as the count could then be nothing but 0.
    std::size_t fileRequestCount(const std::string& repo, const std::string& pathPrefix = "") const;
    void clearRequests();

    // "/<repo>/resolve/main/<path>" and the listing path, as the server sees them.
    static std::string filePath(const std::string& repo, const std::string& path);
    static std::string listingPath(const std::string& repo, const std::string& folder);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonalith::testsupport
