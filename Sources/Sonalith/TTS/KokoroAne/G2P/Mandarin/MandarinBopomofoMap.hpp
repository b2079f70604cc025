#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The phoneme alphabet of the Kokoro Mandarin voices: bopomofo initials, bopomofo letters or
// single hanzi for the finals, an ASCII tone digit, and the punctuation that passes through.
// The tables are built once on first use and read-only afterwards; safe on any thread.
namespace sonalith::MandarinBopomofoMap {

// The 21 initials in scanning order (two-letter initials first, so "zh" is never read as "z").
const std::vector<std::string>& initials();
// Initial -> bopomofo symbol (21 entries).
const std::unordered_map<std::string, std::string>& initialMap();
// Final -> symbol (38 entries; "ii" and "iii" are the apical vowels after z/c/s and zh/ch/sh/r).
const std::unordered_map<std::string, std::string>& finalMap();
// The 15 characters that pass through the pipeline as phoneme symbols, the space included.
const std::unordered_set<std::string>& allowedPunctuation();

// The phoneme symbols of one syllable: initial, final, "ㄦ" when `erhua`, then the tone digit
// when `tone` is 1 to 5. None for an empty base or a final the table lacks ("ng", "hm").
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

}  // namespace sonalith::MandarinBopomofoMap
