/*
 * Builds the messages and fields of the registry's errors. SystemError records carry a domain and
 * a code. DownloadError's factories compose a printable message and keep the raw inputs in their
 * fields. A failed transfer is mapped onto URL-loading codes, so callers can test it by domain and
 * code just as they test an HTTP status.
 */
#include "Sonalith/Shared/Download/DownloadError.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/Net/NetError.hpp"

namespace sonalith {

namespace {

// Maps each transfer-failure kind to its URL-loading code. Cancellation uses the shared
// urlCancelledCode, so it matches the constant callers compare against.
std::int64_t urlErrorCode(net::NetError::Kind kind) {
    using Kind = net::NetError::Kind;
    switch (kind) {
    case Kind::cancelled: return urlCancelledCode;
    case Kind::invalidUrl: return -1000;
    case Kind::timedOut: return -1001;
    case Kind::cannotFindHost: return -1003;
    case Kind::cannotConnectToHost: return -1004;
    case Kind::networkConnectionLost: return -1005;
    case Kind::tooManyRedirects: return -1007;
    case Kind::insecureRedirect: return -1022;
    case Kind::responseTooLarge: return -1103;
    case Kind::resourceUnavailable: return -1008;
    case Kind::secureConnectionFailed: return -1200;
    case Kind::serverCertificateUntrusted: return -1202;
    case Kind::failed: return -1;
    }
    // Reached only for a value outside the listed kinds, which then reads as a generic failure.
    return -1;
}

}  // namespace

SystemError::SystemError(std::string domain, std::int64_t code, std::string description,
                         std::shared_ptr<SystemError> underlying)
    : SonalithError(description), domain(std::move(domain)), code(code), underlying(std::move(underlying)) {}

std::shared_ptr<SystemError> SystemError::httpStatus(long status) {
    // httpStatus(404) gives domain "HTTP", code 404 and a text ending "(HTTP error 404.)".
    return std::make_shared<SystemError>(std::string(errordomain::http), status,
                                         "The operation couldn\u2019t be completed. (HTTP error " +
                                             std::to_string(status) + ".)");
}

std::shared_ptr<SystemError> SystemError::transferFailure(const net::NetError& error) {
    // No underlying error is attached; the transfer error's own text becomes the description.
    return std::make_shared<SystemError>(std::string(errordomain::url), urlErrorCode(error.kind), error.what());
}

DownloadError::DownloadError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    // The message gets the printable form; detail keeps the server's text as received.
    DownloadError error(Kind::rateLimited, "Hugging Face rate limit encountered: " + printableText(message));
    error.statusCode = statusCode;
    error.detail = std::move(message);
    return error;
}

DownloadError DownloadError::downloadFailed(std::string path, std::shared_ptr<SystemError> underlying) {
    // A null underlying error still yields a message, with "unknown error" as the reason.
    const std::string reason = underlying ? underlying->what() : "unknown error";
    DownloadError error(Kind::downloadFailed, "Failed to download " + printableText(path) + ": " + printableText(reason));
    // The status is copied only from an HTTP-domain error. A transfer failure therefore leaves
    // statusCode at 0, while an underlying HTTP 503 sets it to 503.
    if (underlying && underlying->domain == errordomain::http) error.statusCode = static_cast<int>(underlying->code);
    error.path = std::move(path);
    error.underlying = std::move(underlying);
    return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError error(Kind::modelNotFound, "Model file not found: " + printableText(path));
    error.path = std::move(path);
    return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError error(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + printableText(path) +
                                                     " (rate limit or server issue): " + printableText(snippet));
    error.path = std::move(path);
    error.detail = std::move(snippet);
    return error;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError error(Kind::invalidArtifact,
                        "Downloaded artifact for " + printableText(path) + " is invalid (" + printableText(reason) +
                            "); refusing to cache it.");
    error.path = std::move(path);
    error.detail = std::move(reason);
    return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError error(Kind::networkDisabled, "Sonalith offline mode: " + printableText(operation) + " blocked");
    error.detail = std::move(operation);
    return error;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    std::string joined;
    // Joins the printable names with ", ": {"a", "b"} reads "a, b". An empty list leaves the
    // message ending in ": ".
    for (std::size_t i = 0; i < missing.size(); ++i) joined += (i == 0 ? "" : ", ") + printableText(missing[i]);
    DownloadError error(Kind::modelMissing,
                        "Sonalith offline mode: required models missing for " + printableText(repo) + ": " + joined);
    // detail holds the repository as given; missing keeps the names unaltered.
    error.detail = std::move(repo);
    error.missing = std::move(missing);
    return error;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadError DownloadError::unsafePath(std::string path) {
    DownloadError error(Kind::unsafePath, "Refusing unsafe model file path: " + printableText(path));
    error.path = std::move(path);
    return error;
}

DownloadError DownloadError::setKeptChanging(std::string folder, int rounds) {
    // setKeptChanging("m", 3) reads "Model set m was replaced on disk during each of 3 loads".
    DownloadError error(Kind::setKeptChanging, "Model set " + printableText(folder) +
                                                   " was replaced on disk during each of " + std::to_string(rounds) +
                                                   " loads");
    error.path = std::move(folder);
    return error;
}

}  // namespace sonalith
