/*
 * Parses absolute URLs with libcurl's URL API and percent-encodes path text. Before libcurl sees
 * the text, parse rejects empty text and any byte at or below space or DEL. It lets libcurl accept
 * any scheme, then copies out the parts, lower-casing the scheme and host. The two deleters tie
 * libcurl's handle and returned strings to unique_ptr, so every early return frees them.
 */
#include "Platform/Net/Url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace sonalith::net {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* raw = nullptr;
    // Any result other than CURLUE_OK gives none, and an absent part is one such result. Callers
    // therefore supply their defaults with value_or.
    if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlStringDeleter> owned(raw);
    return std::string(raw);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool hasControlOrSpace(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || hasControlOrSpace(text)) return std::nullopt;
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string copy(text);
    // CURLU_NON_SUPPORT_SCHEME makes libcurl accept schemes it cannot fetch, so restricting
    // schemes is left to callers.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;

    Url url;
    url.text = copy;
    url.scheme = lowered(*scheme);
    url.host = lowered(*host);
    url.user = part(handle.get(), CURLUPART_USER).value_or("");
    // A port that std::stoi cannot read or that overflows int fails the whole parse, rather than
    // leaving port empty.
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        try {
            url.port = std::stoi(*port);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query = part(handle.get(), CURLUPART_QUERY).value_or("");
    return url;
}

int Url::effectivePort() const {
    if (port) return *port;
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

bool Url::sameOrigin(const Url& other) const {
    return scheme == other.scheme && host == other.host && effectivePort() == other.effectivePort();
}

std::string percentEncodePathSegment(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // One escape per byte, in upper-case hex. A space becomes "%20", and the two UTF-8
            // bytes of "é" become "%C3%A9".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

std::string percentEncodePath(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // Each piece between slashes is encoded on its own, so "a b/c" gives "a%20b/c". Leading,
        // trailing or doubled slashes produce empty segments and are kept.
        out += percentEncodePathSegment(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

}  // namespace sonalith::net
