/*
 * Decides whether a registry URL may be used by taking it apart in order: the scheme up to the
 * first colon, the fragment after the first '#', the query after the first '?', then "//" and the
 * authority up to the next '/', and what is left is the path. Each piece is checked against its
 * RFC 3986 character set through isComponent, with a different extra set per piece. parseAuthority
 * splits the authority into user-info flags and a host. Acceptance needs all of: scheme exactly
 * https, a non-empty host, no user info, no query, no fragment, and a path that percent-decodes to
 * requiredPath.
 */
#include "KestSpeech/ModelEndpoint.hpp"

#include <optional>
#include <string>

namespace kest {
namespace {

constexpr std::string_view requiredScheme = "https";
constexpr std::string_view requiredPath = "/api/local-models/hub";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// The RFC 3986 sub-delimiters.
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is allowed by `extra` or is unreserved, a sub-delimiter or part of a
// well-formed percent escape.
template <typename Extra>
bool isComponent(std::string_view text, Extra extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: in "a%4", of size 3, i is 1 and 3 >= 3, so
            // the escape is refused.
            if (i + 2 >= text.size()) return false;
            if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            // Skips the two hex digits; the loop's ++i then moves past the escape.
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && !extra(c)) {
            return false;
        }
    }
    return true;
}

bool isPathText(std::string_view text) {
    // Path text may also hold ':', '@' and '/'.
    return isComponent(text, [](char c) { return c == ':' || c == '@' || c == '/'; });
}

bool isQueryText(std::string_view text) {
    // Query and fragment text also allow '?'.
    return isComponent(text, [](char c) { return c == ':' || c == '@' || c == '/' || c == '?'; });
}

bool isScheme(std::string_view text) {
    // A scheme must start with a letter, and after that may hold letters, digits, '+', '-' and
    // '.'.
    if (text.empty() || !isAlpha(text[0])) return false;
    for (const char c : text) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool isIpLiteral(std::string_view host) {
    // Only the brackets and the character set are checked; the inner text is not parsed as an
    // address, so "[::1]" passes on its characters alone.
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
    for (const char c : host.substr(1, host.size() - 2)) {
        if (!isHexDigit(c) && c != ':' && c != '.' && !isUnreserved(c) && !isSubDelim(c)) return false;
    }
    return true;
}

// Only called on text whose escapes were already checked.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The two digits after '%' are read in base 16: "%2F" gives 0x2F, the byte '/'.
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

struct Authority {
    bool hasUserInfo = false;
    bool hasPassword = false;
    std::string_view host;
};

std::optional<Authority> parseAuthority(std::string_view text) {
    Authority authority;
    // The last '@' ends the user info: "u:p@host" gives user info "u:p", and its colon marks a
    // password.
    if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = text.substr(0, at);
        if (!isComponent(userInfo, [](char c) { return c == ':'; })) return std::nullopt;
        authority.hasUserInfo = true;
        authority.hasPassword = userInfo.find(':') != std::string_view::npos;
        text = text.substr(at + 1);
    }
    std::string_view hostAndPort = text;
    std::string_view port;
    const size_t colon = hostAndPort.rfind(':');
    // For "[::1]" the last colon is at 3 and ']' at 4, so the colon lies inside the literal and no
    // port is split off; for "[::1]:443" the colon is at 5, after ']', so the port is "443".
    const bool colonInsideLiteral = !hostAndPort.empty() && hostAndPort.front() == '[' &&
                                    (colon == std::string_view::npos || hostAndPort.find(']') > colon);
    if (colon != std::string_view::npos && !colonInsideLiteral) {
        port = hostAndPort.substr(colon + 1);
        hostAndPort = hostAndPort.substr(0, colon);
    }
    // The port may only hold digits, and it may be empty, as in "host:".
    for (const char c : port) {
        if (!isDigit(c)) return std::nullopt;
    }
    const bool hostIsValid = (!hostAndPort.empty() && hostAndPort.front() == '[')
                                 ? isIpLiteral(hostAndPort)
                                 : isComponent(hostAndPort, [](char) { return false; });
    if (!hostIsValid) return std::nullopt;
    authority.host = hostAndPort;
    return authority;
}

}  // namespace

bool isAcceptedModelEndpoint(std::string_view endpoint) {
    const size_t schemeEnd = endpoint.find(':');
    if (schemeEnd == std::string_view::npos || !isScheme(endpoint.substr(0, schemeEnd))) return false;
    // The comparison is case-sensitive, so "HTTPS" is refused.
    if (endpoint.substr(0, schemeEnd) != requiredScheme) return false;
    std::string_view rest = endpoint.substr(schemeEnd + 1);

    std::optional<std::string_view> fragment;
    // The '#' is split off first, so a '?' inside the fragment stays part of the fragment.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if ((fragment && !isQueryText(*fragment)) || (query && !isQueryText(*query))) return false;

    // Without "//" there is no authority, and so no host.
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    const size_t pathStart = rest.find('/');
    const std::string_view authorityText = rest.substr(0, pathStart);
    // With no '/' after the authority the path is empty, so it can never equal requiredPath.
    const std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    if (!isPathText(path)) return false;

    const auto authority = parseAuthority(authorityText);
    if (!authority || authority->host.empty()) return false;
    if (authority->hasUserInfo || authority->hasPassword || query || fragment) return false;
    // Decoding comes before the comparison, so "/api%2Flocal-models/hub" is accepted as well.
    return percentDecode(path) == requiredPath;
}

}  // namespace kest
