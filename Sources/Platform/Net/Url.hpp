#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonalith::net {

// An absolute URL taken apart. Parsing is strict: the text must carry a scheme and a host,
// and may not hold spaces or control characters.
struct Url {
    std::string text;            // the whole URL as given
    std::string scheme;          // lower case, "https"
    std::string user;            // empty when absent
    std::string host;            // lower case; an IPv6 address keeps its brackets
    std::optional<int> port;     // only when the text names one
    std::string path;            // "/" when the text has none
    std::string query;           // without "?"; empty when absent

    static std::optional<Url> parse(std::string_view text);

    // The port the scheme implies when none is named (443, 80), or the named one.
    int effectivePort() const;

    // Scheme, host and effective port: two URLs of equal origin reach the same server.
    bool sameOrigin(const Url& other) const;
};

// Percent-encodes one path segment: everything except the unreserved characters
// (letters, digits, "-", ".", "_", "~") is written as %XX.
std::string percentEncodePathSegment(std::string_view segment);

// Percent-encodes every segment of a "/"-separated path, keeping the separators.
std::string percentEncodePath(std::string_view path);

}  // namespace sonalith::net
