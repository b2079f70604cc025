#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// One element of a registry listing page, as far as the lister reads it: "path" and "type"
// when they are strings, "size" when it is an integer that fits 64 bits (else -1).
struct ListingEntry {
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::int64_t size = -1;
};

// Reads one listing page (a JSON array of objects) without building a JSON tree, so that its
// cost follows the three fields kept, not the nesting or the keys a registry adds. A key given
// twice counts with its last value. Throws DownloadError::invalidResponse when the body is not
// an array of objects or holds more than `maxEntries` elements, and the JSON parser's
// parse_error when it is not JSON.
std::vector<ListingEntry> readListingPage(std::string_view body, std::int64_t maxEntries);

}  // namespace sonalith
