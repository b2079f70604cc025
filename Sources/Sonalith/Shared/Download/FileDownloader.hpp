#pragma once

#include "Platform/Net/HttpSession.hpp"
#include "Sonalith/Shared/Download/DownloadProgress.hpp"
#include "Sonalith/Shared/Download/HFTreeLister.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace sonalith {

// Brings one registry file onto the disk, or into memory, safely.
//
// A file streams into "<destination>.partial" beside its destination; the server's validator
// (a strong ETag, else Last-Modified) goes to "<destination>.partial.etag" so that an
// interrupted transfer resumes with "Range" and "If-Range" (both names shortened for a name
// near the folder's limit: see partialFileFor). The result is checked (no HTML,
// not empty, the listed size) and only then flushed and renamed into place
// (placeFinishedFile), so a model folder never holds a truncated file under its final name.
// A file listed without a size may grow to DownloadLimits::maxUnlistedFileBytes. A write that
// fails (a full disk) removes the partial file and its validator, so the space comes back.
// Transient failures are retried (RetryPolicy).
// Calls for different files may run at once; calls for the same destination must not.
class FileDownloader {
public:
    enum class Outcome { alreadyPresent, createdEmpty, downloaded };

    // Makes sure `file` of repository `repoRemotePath` exists at `destination`. An existing
    // destination is kept as it is (no request, even offline); a listed size of 0 makes an
    // empty file. With `recoveryRoot`, the parent folders are made with
    // ModelCache::createDirectoryRobustly confined to that root.
    static Outcome ensure(const RemoteFile& file, const std::string& repoRemotePath,
                          const std::filesystem::path& destination,
                          const std::optional<std::filesystem::path>& recoveryRoot,
                          const std::optional<net::SessionConfiguration>& configuration, ByteCallback onBytes,
                          std::stop_token stop = {});

    // Fetches a small file into memory with retries; refuses HTML, empty bodies and errors. A
    // body over DownloadLimits::maxDataBytes is not collected: DownloadError::downloadFailed
    // ("... the response is larger than allowed (more than N bytes)"), not retried.
    static std::string fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                 double minBackoff, const std::optional<net::SessionConfiguration>& configuration,
                                 std::stop_token stop = {});

    // Runs the resumable transfer into `partialFile` (a fresh temporary file when none) and
    // returns that file, complete and validated but not yet moved.
    static std::filesystem::path download(const net::HttpRequest& request, const std::string& path,
                                          std::int64_t expectedSize,
                                          const std::optional<std::filesystem::path>& partialFile,
                                          ByteCallback onProgress, int maxAttempts, double minBackoff,
                                          const std::optional<net::SessionConfiguration>& configuration,
                                          std::stop_token stop = {});

    // One streamed transfer into `to` (see StreamingDownloadDelegate). Returns the response;
    // statuses are the caller's to judge. Throws the transport error, or the disk error (a
    // failed write removes `to`), or DownloadError::invalidArtifact when the body would pass a
    // known `expectedSize` (1 or more), or DownloadLimits::maxUnlistedFileBytes without one;
    // the file then holds at most that many bytes.
    static net::HttpResponse streamDownload(const net::HttpRequest& request, const std::filesystem::path& to,
                                            std::int64_t resumeOffset, std::int64_t expectedSize,
                                            const std::optional<net::SessionConfiguration>& configuration,
                                            ByteCallback onProgress,
                                            std::function<void(const net::HttpResponse&)> onResponse,
                                            std::stop_token stop = {});

    // Throws DownloadError::invalidArtifact for an HTML content type, an empty file, a body
    // that begins with HTML markup, or (expectedSize >= 1) a size other than expected.
    static void validateDownloadedArtifact(const std::filesystem::path& at, const net::HttpResponse* response,
                                           const std::string& path, std::int64_t expectedSize);

    // The one place that names a transfer's side files, for every code that must know them:
    // "<destination>.partial" and "<partial>.etag". A name too long for both endings to fit the
    // folder's name limit is cut, between UTF-8 characters, and the hash of the whole name put
    // after it ("<start>~<16 hex digits>.partial"), the same on every run so a resume finds it.
    static std::filesystem::path partialFileFor(const std::filesystem::path& destination);
    static std::filesystem::path validatorFileFor(const std::filesystem::path& partialFile);
};

}  // namespace sonalith
