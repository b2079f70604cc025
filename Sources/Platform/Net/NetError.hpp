#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <string>

namespace sonalith::net {

// A failed transfer: the request never produced a complete response.
//
// `Kind` tells transient network trouble (worth another try) from cancellation and from
// faults that another try cannot mend. An HTTP status outside 200-299 is not a NetError:
// the caller receives the response and judges it.
class NetError : public SonalithError {
public:
    enum class Kind {
        invalidUrl,               // the URL could not be parsed or uses a scheme other than http(s)
        timedOut,                 // no progress within the request's time-out
        cannotFindHost,           // name resolution of the host failed
        cannotConnectToHost,      // connection refused or unreachable
        networkConnectionLost,    // connection dropped before the body was complete
        resourceUnavailable,      // proxy could not be resolved or refused the tunnel
        secureConnectionFailed,   // the TLS handshake failed
        serverCertificateUntrusted,  // the server's certificate did not verify
        cancelled,                // the caller's stop token or delegate ended the transfer
        tooManyRedirects,
        insecureRedirect,         // an https request was redirected to a plain http URL
        responseTooLarge,         // the body passed the request's `maxBodyBytes`
        failed,                   // any other transport failure
    };

    static NetError make(Kind kind, std::string url, std::string detail);

    Kind kind;
    std::string url;
    std::string detail;

private:
    NetError(Kind kind, std::string url, std::string detail, const std::string& message);
};

}  // namespace sonalith::net
