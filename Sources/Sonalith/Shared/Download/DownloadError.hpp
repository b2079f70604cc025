#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

namespace net {
class NetError;
}

namespace errordomain {
inline constexpr std::string_view http = "HTTP";          // code: the HTTP status
inline constexpr std::string_view url = "URLError";       // code: a URL-loading code such as -999
inline constexpr std::string_view cocoa = "CocoaError";   // code 3072: the user cancelled
inline constexpr std::string_view download = "DownloadError";
}  // namespace errordomain

inline constexpr std::int64_t urlCancelledCode = -999;
inline constexpr std::int64_t userCancelledCode = 3072;

// An error seen as a plain record: a domain, a code and the error it wraps. Chains of them
// say why something failed; a chain may loop, so whoever walks one keeps track of what it saw.
class SystemError : public SonalithError {
public:
    SystemError(std::string domain, std::int64_t code, std::string description,
                std::shared_ptr<SystemError> underlying = nullptr);

    // The error of an HTTP status outside 200-299: domain "HTTP", the status as code.
    static std::shared_ptr<SystemError> httpStatus(long status);
    // The error of a failed transfer: domain "URLError", the URL-loading code of its kind
    // (-999 cancelled, -1001 timed out, -1103 too large, ...), its text.
    static std::shared_ptr<SystemError> transferFailure(const net::NetError& error);

    std::string domain;
    std::int64_t code;
    std::shared_ptr<SystemError> underlying;
};

// Every failure of the registry and download code. Each text a message takes in (a listed path,
// a server's snippet, a reason) is made printable there (printableText), so a name the registry
// chose cannot add a line or a terminal control to a message; the fields keep the text as it came.
class DownloadError : public SonalithError {
public:
    enum class Kind {
        rateLimited,        // "Hugging Face rate limit encountered: " + message
        downloadFailed,     // "Failed to download " + path + ": " + the underlying error's text
        modelNotFound,      // "Model file not found: " + path
        htmlErrorResponse,  // "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet
        invalidArtifact,    // "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it."
        networkDisabled,    // "Sonalith offline mode: " + operation + " blocked"
        modelMissing,       // "Sonalith offline mode: required models missing for " + repo + ": " + names joined by ", "
        invalidResponse,    // "Received an invalid response from Hugging Face."
        unsafePath,         // "Refusing unsafe model file path: " + path
        setKeptChanging,    // "Model set " + path + " was replaced on disk during each of " + rounds + " loads"
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::shared_ptr<SystemError> underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();
    static DownloadError unsafePath(std::string path);
    static DownloadError setKeptChanging(std::string folder, int rounds);

    Kind kind;
    int statusCode = 0;
    std::string path;
    std::string detail;  // the rate-limit message, HTML snippet, artifact reason, operation or repository
    std::vector<std::string> missing;
    std::shared_ptr<SystemError> underlying;

private:
    DownloadError(Kind kind, const std::string& message);
};

}  // namespace sonalith
