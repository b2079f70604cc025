/*
 * Builds NetError values whose message is a fixed English phrase for the kind, followed by the
 * detail in parentheses when one is given. The kind, URL and detail stay available as separate
 * fields. The URL is kept in its field but is not put into the message text.
 */
#include "Platform/Net/NetError.hpp"

namespace sonalith::net {

namespace {

const char* kindText(NetError::Kind kind) {
    switch (kind) {
    case NetError::Kind::invalidUrl: return "invalid URL";
    case NetError::Kind::timedOut: return "the request timed out";
    case NetError::Kind::cannotFindHost: return "cannot find host";
    case NetError::Kind::cannotConnectToHost: return "cannot connect to host";
    case NetError::Kind::networkConnectionLost: return "the network connection was lost";
    case NetError::Kind::resourceUnavailable: return "resource unavailable";
    case NetError::Kind::secureConnectionFailed: return "a secure connection could not be made";
    case NetError::Kind::serverCertificateUntrusted: return "the server certificate is not trusted";
    case NetError::Kind::cancelled: return "cancelled";
    case NetError::Kind::tooManyRedirects: return "too many redirects";
    case NetError::Kind::insecureRedirect: return "refused a redirect from https to plain http";
    case NetError::Kind::responseTooLarge: return "the response is larger than allowed";
    case NetError::Kind::failed: return "transfer failed";
    }
    // Reached only for a value outside the enumeration, since every listed kind returns above.
    // Such a value gets the same text as failed.
    return "transfer failed";
}

}  // namespace

NetError NetError::make(Kind kind, std::string url, std::string detail) {
    std::string message = std::string(kindText(kind));
    // Example: timedOut with detail "after 60 s" gives "the request timed out (after 60 s)". An
    // empty detail leaves the phrase unchanged.
    if (!detail.empty()) message += " (" + detail + ")";
    return NetError(kind, std::move(url), std::move(detail), message);
}

NetError::NetError(Kind kind, std::string url, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), url(std::move(url)), detail(std::move(detail)) {}

}  // namespace sonalith::net
