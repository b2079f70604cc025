/*
 * Gathers what every registry request shares: one process-wide HTTP session, an atomic offline
 * switch, the bearer-token lookup and origin-gated authorization, and readers for the registry's
 * replies. authorize consults huggingFaceToken and isRegistryOrigin on each request it is given.
 * validateJSONResponse, retryAfter and nextPageURL read only the response or body passed to them.
 * The anonymous helpers do byte-level ASCII trimming and lower-casing, UTF-8 slicing, and the
 * number and HTTP-date parsing that retryAfter tries in turn.
 */
#include "Sonalith/Shared/Download/HFClient.hpp"

#include "Platform/Net/Url.hpp"
#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/Download/DownloadError.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace sonalith {

namespace {

// Constructed on first call, so it exists before any static initializer could flip it; loads and
// stores use the default sequentially consistent order.
std::atomic<bool>& offlineFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Matches the same six characters std::isspace accepts in the C locale, without depending on the
// current locale.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmedView(std::string_view text) {
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Lower-cases ASCII letters only; bytes of 0x80 and above pass through unchanged, so multi-byte
// UTF-8 sequences stay intact.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return out;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count) {
    // Each step passes one lead byte, then every continuation byte (10xxxxxx) after it. Example:
    // "héllo" with count 2 stops at i = 3, after 'h' and the two bytes of 'é', so no character is
    // cut in half.
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

// Accepts a leading '+', which from_chars alone rejects. The whole text must be consumed, so "12s"
// or " 12" fail, and NaN is refused. A leading '-' still parses, so "-5" yields -5.
std::optional<double> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || std::isnan(value)) return std::nullopt;
    return value;
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" in GMT, as HTTP dates are written.
std::optional<std::time_t> parseHttpDate(const std::string& text) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char day[4] = {0}, month[4] = {0}, zone[8] = {0};
    int dayOfMonth = 0, year = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    // %n stores how many characters were read and is not counted among the 8 conversions;
    // comparing it with text.size() rejects any trailing text.
    if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %7s%n", day, &dayOfMonth, month, &year, &hour, &minute,
                    &second, zone, &consumed) != 8 ||
        static_cast<std::size_t>(consumed) != text.size()) {
        return std::nullopt;
    }
    const std::string dayText = day;
    // %3s skips leading whitespace, so requiring the comma at index 3 also rejects text with
    // spaces before the day name.
    if (dayText.size() != 3 || text.size() < 4 || text[3] != ',') return std::nullopt;
    if (std::none_of(std::begin(days), std::end(days), [&](const char* d) { return dayText == d; })) return std::nullopt;
    const std::string zoneText = zone;
    // Only GMT or UTC is accepted, because the fields are converted as UTC below.
    if (zoneText != "GMT" && zoneText != "UTC") return std::nullopt;
    int monthIndex = -1;
    for (int m = 0; m < 12; ++m) {
        if (std::string(month) == months[m]) monthIndex = m;
    }
    // A second of 60 is admitted, the value a leap second carries.
    if (monthIndex < 0 || dayOfMonth < 1 || dayOfMonth > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = monthIndex;
    parts.tm_mday = dayOfMonth;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    return timegm(&parts);
}

}  // namespace

// The function-local static is built once, even when the first calls arrive concurrently; without
// proxy settings the default configuration is used.
const net::HttpSession& HFClient::session() {
    static const net::HttpSession shared(ModelRegistry::configureProxySettings().value_or(net::SessionConfiguration{}));
    return shared;
}

bool HFClient::offlineMode() { return offlineFlag().load(); }

void HFClient::setOfflineMode(bool offline) { offlineFlag().store(offline); }

std::optional<std::string> HFClient::huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

// If either address fails to parse, the result is false, so an unparsable request URL never
// receives the token.
bool HFClient::isRegistryOrigin(const std::string& url) {
    const auto target = net::Url::parse(url);
    const auto base = net::Url::parse(ModelRegistry::baseURL());
    return target && base && target->scheme == "https" && target->sameOrigin(*base);
}

// The token and the base address are looked up on every call, so a changed environment variable
// applies to the next request.
void HFClient::authorize(net::HttpRequest& request) {
    const auto token = huggingFaceToken();
    if (!token || !isRegistryOrigin(request.url)) return;
    request.headers.set("Authorization", "Bearer " + *token);
}

bool HFClient::looksLikeHTML(std::string_view data) {
    // Invalid bytes never equal the ASCII of the markers, so the text needs no repair first.
    const std::string text = lowered(trimmedView(data.substr(0, std::min<std::size_t>(data.size(), 512))));
    return text.starts_with("<!doctype html") || text.starts_with("<html") || text.starts_with("<?xml");
}

// Only the first 512 bytes are examined. If they are valid UTF-8, any body whose first non-space
// character is '<' is refused, quoting up to 100 characters. Otherwise, for instance when the
// 512-byte cut splits a multi-byte character, the narrower looksLikeHTML test decides and no
// snippet is quoted, so undecodable bytes never reach the error.
void HFClient::validateJSONResponse(std::string_view data, const std::string& path) {
    const std::string_view head = data.substr(0, std::min<std::size_t>(data.size(), 512));
    if (TextRules::isValidUtf8(head)) {
        const std::string_view trimmed = trimmedView(head);
        if (trimmed.starts_with("<")) throw DownloadError::htmlErrorResponse(path, firstCharacters(trimmed, 100));
        return;
    }
    if (looksLikeHTML(data)) throw DownloadError::htmlErrorResponse(path, "");
}

// A number counts as seconds from now; an HTTP date is turned into its distance from the current
// clock. Both clamp at 0, so "-5" or a past date give 0, while "1.5" gives 1.5.
std::optional<double> HFClient::retryAfter(const net::HttpResponse& response) {
    const auto value = response.headers.value("Retry-After");
    if (!value) return std::nullopt;
    if (const auto seconds = parseDecimal(*value)) return std::max(*seconds, 0.0);
    if (const auto date = parseHttpDate(*value)) {
        const auto now = std::chrono::system_clock::now();
        const auto then = std::chrono::system_clock::from_time_t(*date);
        return std::max(std::chrono::duration<double>(then - now).count(), 0.0);
    }
    return std::nullopt;
}

// Walks the comma-separated entries of the Link header. Each target lies between '<' and '>', and
// its parameters run to the first comma after '>', so commas inside a URL do not split an entry.
// Example: <u1>; rel="prev", <u2>; rel="next" skips u1 and returns u2. The rel value is
// lower-cased, stripped of quotes and split on spaces, so rel="Next Last" matches; the target
// keeps its original case.
std::optional<std::string> HFClient::nextPageURL(const net::HttpResponse& response) {
    const auto field = response.headers.value("Link");
    if (!field) return std::nullopt;
    const std::string& text = *field;
    std::size_t position = 0;
    while (true) {
        const auto open = text.find('<', position);
        if (open == std::string::npos) return std::nullopt;
        const auto close = text.find('>', open);
        if (close == std::string::npos) return std::nullopt;
        const std::string target = text.substr(open + 1, close - open - 1);
        const auto comma = text.find(',', close);
        const std::string parameters =
            lowered(text.substr(close + 1, comma == std::string::npos ? std::string::npos : comma - close - 1));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            const auto valueStart = rel + 4;
            const auto semicolon = parameters.find(';', valueStart);
            std::string_view value = trimmedView(std::string_view(parameters).substr(
                valueStart, semicolon == std::string::npos ? std::string::npos : semicolon - valueStart));
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            std::size_t start = 0;
            // A value with no space yields one piece and then stops at the break below; an empty
            // value yields a single empty piece.
            while (start <= value.size()) {
                const auto space = value.find(' ', start);
                const std::string_view piece = value.substr(start, space == std::string_view::npos ? space : space - start);
                if (piece == "next") {
                    // The first entry marked next decides: if its target does not parse, the
                    // search ends instead of trying later entries.
                    if (!net::Url::parse(target)) return std::nullopt;
                    return target;
                }
                if (space == std::string_view::npos) break;
                start = space + 1;
            }
        }
        if (comma == std::string::npos) return std::nullopt;
        position = comma + 1;
    }
}

}  // namespace sonalith
