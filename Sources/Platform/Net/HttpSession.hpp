#pragma once

#include "Platform/Net/HttpTypes.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace sonalith::net {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
};

// What a session applies to every request it sends. A scheme without its own proxy keeps
// the process's ordinary proxy environment.
struct SessionConfiguration {
    std::optional<ProxyEndpoint> httpsProxy;  // used for https:// URLs
    std::optional<ProxyEndpoint> httpProxy;   // used for http:// URLs
};

// Receives one streamed transfer. Called on the thread that runs `HttpSession::stream`;
// `didReceiveResponse` comes once, before any body byte.
class TransferDelegate {
public:
    enum class Disposition { allow, cancel };

    virtual ~TransferDelegate() = default;
    virtual Disposition didReceiveResponse(const HttpResponse& response) = 0;
    // Returning false ends the transfer as cancelled.
    virtual bool didReceiveData(std::span<const std::byte> chunk) = 0;
};

// HTTP(S) GET transfers on libcurl.
//
// Each thread keeps its connections open between requests, so a run of requests to one
// server (listing pages, the files of a repository) pays for one TLS handshake.
//
// Redirects are followed (http and https only, and only to https once the request is on
// https: `NetError::Kind::insecureRedirect` otherwise); libcurl's rule that credentials set by the
// caller are not passed to another host applies. TLS peer and host verification is always
// on; the trusted roots are the system's plus the file `setExtraCaFile` names. A stop
// request on the token ends a running transfer with `NetError::Kind::cancelled`.
// Stateless between calls: one session may be used from several threads at once.
class HttpSession {
public:
    explicit HttpSession(SessionConfiguration configuration = {});

    const SessionConfiguration& configuration() const { return configuration_; }

    // Sends the request and returns the final response with its whole body.
    // Throws NetError for a transport failure, or `responseTooLarge` when the body passes
    // the request's `maxBodyBytes`; any HTTP status is returned.
    HttpResponse send(const HttpRequest& request, std::stop_token stop = {}) const;

    // Sends the request and hands the body to the delegate as it arrives. Returns the final
    // response (with an empty body). Throws NetError for a transport failure, including
    // `cancelled` when the delegate refused the response or a chunk.
    HttpResponse stream(const HttpRequest& request, TransferDelegate& delegate, std::stop_token stop = {}) const;

private:
    SessionConfiguration configuration_;
};

// Closes the connections the calling thread keeps open for reuse.
void closeIdleConnections();

// Adds the certificates of a PEM file to the roots every session trusts (it never replaces
// them). With no file set here, the environment variable "SONALITH_EXTRA_CA_FILE" is read.
void setExtraCaFile(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> extraCaFile();

}  // namespace sonalith::net
