#pragma once

#include <string>
#include <string_view>

namespace sonalith {

// Case mapping, compatibility normalisation and diacritic folding of UTF-8 text, done with ICU
// (the canonical forms are in TextUnicode, walking and whitespace in TextRules). An invalid UTF-8
// sequence is read as U+FFFD. Thread-safe; the transforms throw TextUnicodeError only when ICU
// itself fails.

// Full Unicode lower-case mapping, no locale ("İ" becomes "i" followed by U+0307).
std::string lowercased(std::string_view text);
// Full Unicode upper-case mapping, no locale ("straße" becomes "STRASSE").
std::string uppercased(std::string_view text);

// Normalisation form KD (compatibility decomposition): "\uFF01" becomes "!", "\u2026" three full
// stops, "\u00E9" "e" followed by U+0301.
std::string nfkdNormalized(std::string_view text);

// Full Unicode upper-case mapping, no locale ("straße" becomes "STRASSE").
std::string uppercased(std::string_view text);

// Normalisation form KD (compatibility decomposition): "\uFF01" becomes "!", "\u2026" three full
// stops, "\u00E9" "e" followed by U+0301.
std::string nfkdNormalized(std::string_view text);

// Normalisation form KC (compatibility composition): a no-break space becomes a plain space.
std::string nfkcNormalized(std::string_view text);

// Diacritic-insensitive folding: decompose, drop the non-spacing marks (Mn), compose again.
std::string foldingDiacritics(std::string_view text);

}  // namespace sonalith
