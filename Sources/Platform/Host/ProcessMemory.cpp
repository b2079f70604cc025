/*
 * Reads memory figures of this process from /proc/self/status. Each public call reads the whole
 * file anew and passes its text to statusFieldBytes. That function finds the first line for the
 * key and turns its kB figure into bytes: "VmRSS:\t 12345 kB" gives 12641280.
 */
#include "Platform/Host/ProcessMemory.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace sonalith::host {
namespace {

std::optional<std::uint64_t> ownStatusField(std::string_view key) {
    std::ifstream file("/proc/self/status");
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    return statusFieldBytes(contents.str(), key);
}

}  // namespace

std::optional<std::uint64_t> statusFieldBytes(std::string_view statusText, std::string_view key) {
    size_t lineStart = 0;
    while (lineStart < statusText.size()) {
        size_t lineEnd = statusText.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = statusText.size();
        std::string_view line = statusText.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // The key must be followed right away by ':', so "VmRSS" does not match a line "VmRSSx: 5
        // kB". The first matching line decides.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;

        line.remove_prefix(key.size() + 1);
        const auto digits = line.find_first_not_of(" \t");
        // A key with nothing after its colon gives nothing.
        if (digits == std::string_view::npos) return std::nullopt;
        line.remove_prefix(digits);
        std::uint64_t kilobytes = 0;
        // from_chars reads digits up to the first non-digit. No digits, or a number too large for
        // 64 bits, gives nothing.
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kilobytes);
        if (error != std::errc()) return std::nullopt;
        std::string_view unit(rest, static_cast<size_t>(line.data() + line.size() - rest));
        while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
        while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t' || unit.back() == '\r')) unit.remove_suffix(1);
        // After trimming spaces, tabs and a trailing carriage return, the unit must be exactly
        // "kB".
        if (unit != "kB") return std::nullopt;
        // A count whose byte value would not fit in 64 bits gives nothing rather than wrapping
        // around.
        if (kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
        return kilobytes * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> residentMemoryBytes() { return ownStatusField("VmRSS"); }

std::optional<std::uint64_t> peakResidentMemoryBytes() { return ownStatusField("VmHWM"); }

}  // namespace sonalith::host
