/*
 * Fetches registry files into memory (fetchData) or onto disk through a resumable transfer. ensure
 * resolves the URL and calls download, which retries downloadAttempt under RetryPolicy. Each
 * attempt plans a resume from the partial and validator files, streams through streamDownload,
 * checks the result and returns the partial file for placeFinishedFile. The partial file and its
 * validator file are the only state carried between attempts and runs. Their names come only from
 * partialFileFor and validatorFileFor, so every attempt finds the same pair.
 */
#include "Sonalith/Shared/Download/FileDownloader.hpp"

#include "Platform/Base/StepHook.hpp"

#include "Platform/Net/NetError.hpp"
#include "Platform/Net/Url.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/DownloadLogger.hpp"
#include "Platform/Base/AtomicFileWrite.hpp"
#include "Platform/Base/FileNameLimit.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/Download/DownloadLimits.hpp"
#include "Sonalith/Shared/Download/HFClient.hpp"
#include "Sonalith/Shared/Download/ModelCache.hpp"
#include "Sonalith/Shared/Download/RetryPolicy.hpp"
#include "Sonalith/Shared/Download/StreamingDownloadDelegate.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/StringUtils.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Attempts per file and the shortest wait between them, handed to RetryPolicy::withRetry through
// download.
constexpr int kFileAttempts = 4;
constexpr double kFileMinBackoffSeconds = 1.0;
// Names are sized to leave room for both endings, so the validator name built from a partial name
// always fits as well.
constexpr std::string_view kPartialEnding = ".partial";
constexpr std::string_view kValidatorEnding = ".etag";

// A name too long to take the partial and validator endings within `room` bytes: its start, cut
// between characters, and the hash of all of it, so that two long names that begin alike still
// get two names, and a name always the same one (which a resume relies on).
std::string shortenedName(const std::string& name, std::size_t room) {
    // Holds "~", 16 hex digits and the terminating NUL. added is 17 + 8 + 5 = 30, so with room 255
    // the kept start is at most 225 bytes, and with room 30 or less it is empty.
    char hash[18];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(StringUtils::textHash(name)));
    const std::size_t added = std::strlen(hash) + kPartialEnding.size() + kValidatorEnding.size();
    return std::string(namePrefixWithin(name, room > added ? room - added : 0)) + hash;
}

// A missing or unreadable file reads as 0, so to planResume "no partial" and "empty partial" are
// the same case.
std::int64_t fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    if (fs::remove(path, ignored)) passStep();
}

void clearPartialDownload(const fs::path& partial) {
    removeQuietly(partial);
    removeQuietly(FileDownloader::validatorFileFor(partial));
}

// Text made only of spaces, tabs and line breaks becomes empty, which planResume treats as an
// unusable validator.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The validator only lets a transfer resume: one that cannot be read counts as none, and the
// transfer starts over.
std::optional<std::string> readValidator(const fs::path& path) {
    std::error_code error;
    // A missing validator returns none without a read; only filesystem_error from the read is
    // absorbed, and any other exception propagates.
    if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
    try {
        return readFileText(path);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

std::string randomHex(std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string text(length, '0');
    // 32 digits give a temporary partial name that differs on every call, so such a transfer
    // cannot resume across calls to download.
    for (char& c : text) c = digits[device() % 16];
    return text;
}

std::optional<std::string> resumeValidator(const net::HttpResponse& response) {
    // A weak ETag is skipped because HTTP allows only a strong validator in If-Range;
    // Last-Modified is the fallback, and none is returned when it is absent too.
    if (const auto etag = response.headers.value("ETag"); etag && !etag->starts_with("W/")) return etag;
    return response.headers.value("Last-Modified");
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return text;
}

// The reason a response of an HTML content type is refused, whatever else is wrong with it.
std::optional<std::string> htmlContentTypeReason(const net::HttpResponse& response) {
    const auto type = response.headers.value("Content-Type");
    // The match is case-insensitive for ASCII only, so "Text/HTML; charset=utf-8" is refused.
    if (!type || lowered(*type).find("text/html") == std::string::npos) return std::nullopt;
    return "server returned Content-Type: " + lowered(*type);
}

net::HttpSession sessionFor(const std::optional<net::SessionConfiguration>& configuration) {
    // Without a configuration, the shared HFClient session's configuration is used.
    return net::HttpSession(configuration.value_or(HFClient::session().configuration()));
}

net::HttpRequest registryRequest(const std::string& url) {
    net::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = DownloadConfig::defaultConfig().timeout;
    HFClient::authorize(request);
    return request;
}

std::exception_ptr rateLimitedError(const net::HttpResponse& response, const std::string& activity) {
    auto error = std::make_exception_ptr(DownloadError::rateLimited(
        static_cast<int>(response.statusCode),
        "Rate limited while " + activity + " (HTTP " + std::to_string(response.statusCode) + ")"));
    // Wrapping the error with the Retry-After hint lets RetryPolicy wait as long as the server
    // asked.
    if (const auto hint = HFClient::retryAfter(response)) {
        return std::make_exception_ptr(RetryPolicy::RetryAfterHint(error, *hint));
    }
    return error;
}

struct ResumePlan {
    std::int64_t offset = 0;
    bool alreadyComplete = false;
};

// Decides where the next attempt starts, from what the partial and validator files hold.
ResumePlan planResume(net::HttpRequest& request, const fs::path& partial, const std::string& path,
                      std::int64_t expectedSize, int attempt) {
    // Cases: no validator means either an already complete file or a fresh start. A validator with
    // no bytes also means a fresh start. A known size that is not yet reached, or an unknown size,
    // resumes with a Range request. Bytes at or past the known size are validated, and bytes past
    // it fail the size check and are cleared.
    const std::int64_t existing = fileSize(partial);
    const fs::path validatorFile = FileDownloader::validatorFileFor(partial);
    const auto validatorText = readValidator(validatorFile);
    if (!validatorText) {
        // A transfer checked whole drops its validator just before its file is put in place: a
        // kill between the two leaves all of the file, which is not fetched again.
        if (expectedSize >= 1 && existing == expectedSize) {
            try {
                FileDownloader::validateDownloadedArtifact(partial, nullptr, path, expectedSize);
                return {existing, true};
            } catch (const DownloadError&) {
            }
        }
        // Bytes without a validator cannot be resumed with If-Range, so they are dropped.
        if (existing > 0) clearPartialDownload(partial);
        return {};
    }
    // The validator file is left in place; a full 200 response later overwrites or removes it.
    if (existing <= 0) return {};
    const std::string validator = trimmed(*validatorText);
    if (validator.empty()) {
        clearPartialDownload(partial);
        return {};
    }
    if (expectedSize < 1 || existing < expectedSize) {
        // If-Range makes the server send the whole body with 200 instead of 206 when the file
        // changed since the validator was stored.
        request.headers.set("Range", "bytes=" + std::to_string(existing) + "-");
        request.headers.set("If-Range", validator);
        downloadLogger().info("Resuming " + printableText(path) + " from byte " + std::to_string(existing) + " (attempt " +
                      std::to_string(attempt) + ")");
        return {existing, false};
    }
    try {
        FileDownloader::validateDownloadedArtifact(partial, nullptr, path, expectedSize);
        removeQuietly(validatorFile);
        return {existing, true};
    } catch (const DownloadError&) {
        clearPartialDownload(partial);
        return {};
    }
}

fs::path downloadAttempt(const net::HttpRequest& baseRequest, const std::string& path, std::int64_t expectedSize,
                         const fs::path& partial, const ByteCallback& onProgress, int attempt,
                         const std::optional<net::SessionConfiguration>& configuration, const std::stop_token& stop) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
    net::HttpRequest request = baseRequest;
    const ResumePlan plan = planResume(request, partial, path, expectedSize, attempt);
    // No request is made; the offline check above still applies.
    if (plan.alreadyComplete) return partial;

    const fs::path validatorFile = FileDownloader::validatorFileFor(partial);
    std::optional<std::string> htmlReason;
    // The HTML reason is taken from every response, error statuses included, so a refusal can name
    // the content type.
    auto recordValidator = [&validatorFile, &htmlReason](const net::HttpResponse& response) {
        htmlReason = htmlContentTypeReason(response);
        // A 206 continues bytes the stored validator already describes, so only a fresh 2xx body
        // replaces it.
        if (response.statusCode == 206 || response.statusCode < 200 || response.statusCode > 299) return;
        // A validator that cannot be stored ends the transfer with the disk's error: bytes kept
        // without it could never be resumed.
        if (const auto validator = resumeValidator(response)) {
            writeAtomicallyInSteps(validatorFile, *validator);
        } else {
            removeQuietly(validatorFile);
        }
    };
    net::HttpResponse response;
    try {
        response = FileDownloader::streamDownload(request, partial, plan.offset, expectedSize, configuration,
                                                  onProgress, recordValidator, stop);
    } catch (const DownloadError& error) {
        // Size overflow or a wrong resume range leaves bytes that cannot be trusted, so both side
        // files go and the error is renamed to the registry path, preferring the HTML reason.
        if (error.kind != DownloadError::Kind::invalidArtifact) throw;
        clearPartialDownload(partial);
        throw DownloadError::invalidArtifact(path, htmlReason.value_or(error.detail));
    } catch (const std::system_error&) {
        // A failed write took the partial file with it, and a validator beside no bytes resumes nothing.
        std::error_code error;
        // The validator is removed only when the partial file is really gone, so a kept partial
        // can still resume.
        if (!fs::exists(fs::symlink_status(partial, error))) removeQuietly(validatorFile);
        throw;
    }
    const long status = response.statusCode;
    if (status == 429 || status == 503) std::rethrow_exception(rateLimitedError(response, "downloading " + path));
    // The stored range is not satisfiable; clearing makes the next attempt start from byte zero.
    if (status == 416) {
        clearPartialDownload(partial);
        throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    // Other non-2xx statuses keep the partial and validator files, so a retry can resume.
    if (status < 200 || status > 299) throw DownloadError::downloadFailed(path, SystemError::httpStatus(status));
    try {
        FileDownloader::validateDownloadedArtifact(partial, &response, path, expectedSize);
    } catch (const DownloadError&) {
        clearPartialDownload(partial);
        throw;
    }
    // The validator goes only after the checks pass; planResume then recognises a whole partial
    // with no validator as complete if a kill comes before placement.
    removeQuietly(validatorFile);
    return partial;
}

std::string fetchAttempt(const net::HttpSession& session, const net::HttpRequest& request,
                         const std::string& description, const std::stop_token& stop) {
    // Checked on every attempt, so switching offline between retries stops the loop.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    net::HttpResponse response;
    try {
        response = session.send(request, stop);
    } catch (const net::NetError& error) {
        // The same body would come again: no retry.
        if (error.kind != net::NetError::Kind::responseTooLarge) throw;
        throw DownloadError::downloadFailed(description, SystemError::transferFailure(error));
    }
    const long status = response.statusCode;
    if (status == 429 || status == 503) std::rethrow_exception(rateLimitedError(response, "fetching " + description));
    if (status < 200 || status > 299) throw DownloadError::downloadFailed(description, SystemError::httpStatus(status));
    if (const auto reason = htmlContentTypeReason(response)) throw DownloadError::invalidArtifact(description, *reason);
    // Checks run in this order: status, HTML content type, empty body, HTML markup at the body's
    // start.
    if (response.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
    if (HFClient::looksLikeHTML(response.body)) {
        throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
    }
    return std::move(response.body);
}

}  // namespace

fs::path FileDownloader::partialFileFor(const fs::path& destination) {
    const std::string name = destination.filename().string();
    const std::size_t room = nameLimitIn(destination.parent_path());
    // Example with room 255: a 242-byte name gives "name.partial" (242 + 13 = 255 fits), while a
    // 243-byte name is shortened.
    if (name.size() + kPartialEnding.size() + kValidatorEnding.size() <= room) return destination.string() + ".partial";
    return destination.parent_path() / (shortenedName(name, room) + ".partial");
}

fs::path FileDownloader::validatorFileFor(const fs::path& partialFile) {
    const std::string name = partialFile.filename().string();
    const std::size_t room = nameLimitIn(partialFile.parent_path());
    // A partial named by partialFileFor always fits here: a shortened one ends 5 bytes under room.
    if (name.size() + kValidatorEnding.size() <= room) return partialFile.string() + ".etag";
    std::string_view stem = name;
    if (stem.ends_with(kPartialEnding)) stem.remove_suffix(kPartialEnding.size());
    // ".partial" is stripped before shortening and added back, so the result ends as
    // ".partial.etag" within room.
    return partialFile.parent_path() / (shortenedName(std::string(stem), room) + ".partial.etag");
}

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, const std::string& repoRemotePath,
                                               const fs::path& destination,
                                               const std::optional<fs::path>& recoveryRoot,
                                               const std::optional<net::SessionConfiguration>& configuration,
                                               ByteCallback onBytes, std::stop_token stop) {
    std::error_code error;
    // symlink_status makes any entry count as present, a dangling link included, and no request is
    // made for it.
    if (fs::exists(fs::symlink_status(destination, error))) return Outcome::alreadyPresent;
    if (recoveryRoot) {
        ModelCache::createDirectoryRobustly(destination.parent_path(), *recoveryRoot);
    } else {
        fs::create_directories(destination.parent_path());
    }
    if (file.size == 0) {
        // A listed size of 0 is written directly, with no request and no partial file.
        writeAtomically(destination, "");
        return Outcome::createdEmpty;
    }
    // The file path is percent-encoded before the registry URL is built from it.
    const std::string url = ModelRegistry::resolveModel(repoRemotePath, net::percentEncodePath(file.path));
    const fs::path partial = partialFileFor(destination);
    const fs::path complete = download(registryRequest(url), file.path, file.size, partial, std::move(onBytes),
                                       kFileAttempts, kFileMinBackoffSeconds, configuration, stop);
    placeFinishedFile(complete, destination);
    passStep();
    return Outcome::downloaded;
}

std::string FileDownloader::fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                      double minBackoff, const std::optional<net::SessionConfiguration>& configuration,
                                      std::stop_token stop) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    net::HttpRequest request = registryRequest(url);
    // The limit makes the session refuse an oversized body, which fetchAttempt turns into a
    // non-retried downloadFailed.
    request.maxBodyBytes = DownloadLimits{}.maxDataBytes;
    // One session serves every attempt of this fetch.
    const net::HttpSession session = sessionFor(configuration);
    return RetryPolicy::withRetry(
        description, maxAttempts, minBackoff, downloadLogger(),
        [&](int) { return fetchAttempt(session, request, description, stop); }, stop);
}

fs::path FileDownloader::download(const net::HttpRequest& request, const std::string& path, std::int64_t expectedSize,
                                  const std::optional<fs::path>& partialFile, ByteCallback onProgress, int maxAttempts,
                                  double minBackoff, const std::optional<net::SessionConfiguration>& configuration,
                                  std::stop_token stop) {
    const fs::path partial =
        partialFile.value_or(fs::temp_directory_path() / (randomHex(32) + ".partial"));
    return RetryPolicy::withRetry(
        path, maxAttempts, minBackoff, downloadLogger(),
        [&](int attempt) {
            // Each attempt re-reads the partial and validator files, so it resumes from whatever
            // the previous attempt left.
            return downloadAttempt(request, path, expectedSize, partial, onProgress, attempt, configuration, stop);
        },
        stop);
}

net::HttpResponse FileDownloader::streamDownload(const net::HttpRequest& request, const fs::path& to,
                                                 std::int64_t resumeOffset, std::int64_t expectedSize,
                                                 const std::optional<net::SessionConfiguration>& configuration,
                                                 ByteCallback onProgress,
                                                 std::function<void(const net::HttpResponse&)> onResponse,
                                                 std::stop_token stop) {
    StreamingDownloadDelegate delegate(to, resumeOffset, std::move(onProgress), std::move(onResponse), expectedSize);
    const net::HttpSession session = sessionFor(configuration);
    try {
        net::HttpResponse response = session.stream(request, delegate, stop);
        // finish is checked even after a normal return, so a disk error recorded by the delegate
        // is never lost.
        if (auto error = delegate.finish()) std::rethrow_exception(error);
        return response;
    } catch (const net::NetError&) {
        // A disk error cancels the transfer; the caller needs the disk error, not the cancellation.
        if (auto error = delegate.finish()) std::rethrow_exception(error);
        // Size overflow or a wrong resume offset also cancels the transfer, and is reported as an
        // invalid artifact instead.
        if (const auto reason = delegate.sizeMismatch()) throw DownloadError::invalidArtifact(to.filename().string(), *reason);
        if (delegate.rangeMismatch()) {
            throw DownloadError::invalidArtifact(to.filename().string(),
                                                 "server resumed from another byte than the partial file ends at");
        }
        throw;
    }
}

void FileDownloader::validateDownloadedArtifact(const fs::path& at, const net::HttpResponse* response,
                                                const std::string& path, std::int64_t expectedSize) {
    // planResume passes no response, so only the file checks run there.
    if (const auto reason = response != nullptr ? htmlContentTypeReason(*response) : std::nullopt) {
        throw DownloadError::invalidArtifact(path, *reason);
    }
    const std::int64_t size = fileSize(at);
    if (size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    // At most the first 512 bytes are read; a file that cannot be opened skips the markup check
    // but still gets the size check.
    if (std::ifstream in{at, std::ios::binary}) {
        std::string head(512, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (HFClient::looksLikeHTML(head)) {
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
        }
    }
    // A size below 1 means unknown, so only a listed size is enforced.
    if (expectedSize >= 1 && size != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

}  // namespace sonalith
