#pragma once

#include "Platform/Net/HttpSession.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// What every registry request shares: the session (with the proxies of the environment),
// the process-wide offline switch, the bearer token and the checks of the registry's replies.
class HFClient {
public:
    // One session for the whole process, made on first use from the proxy variables
    // (ModelRegistry::configureProxySettings); later changes to those variables do not reach it.
    static const net::HttpSession& session();

    // While on, no registry request leaves the process. Atomic: may be flipped from any thread.
    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // The first present of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
    // read anew on every call; a present variable wins even when empty.
    static std::optional<std::string> huggingFaceToken();

    // Adds "Authorization: Bearer <token>" when there is a token and the request goes over
    // https to the registry base address's own origin (scheme, host and port). Nothing else
    // ever receives the token.
    static void authorize(net::HttpRequest& request);
    // True when `url` is an https URL of the registry base address's origin.
    static bool isRegistryOrigin(const std::string& url);

    // True when the first 512 bytes, trimmed and lower-cased, begin like an HTML or XML document.
    static bool looksLikeHTML(std::string_view data);
    // Throws DownloadError::htmlErrorResponse(path, snippet) when a body that should be JSON is markup.
    static void validateJSONResponse(std::string_view data, const std::string& path);
    // The "Retry-After" hint in seconds (a number, or an HTTP date), never negative; none when unusable.
    static std::optional<double> retryAfter(const net::HttpResponse& response);
    // The target of the first "Link" entry whose rel holds "next"; none when absent or unparsable.
    static std::optional<std::string> nextPageURL(const net::HttpResponse& response);
};

}  // namespace sonalith
