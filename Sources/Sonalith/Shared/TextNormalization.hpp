#pragma once

#include <string>
#include <string_view>

namespace sonalith {

// Case mapping, normalisation forms, diacritic folding and character classes of UTF-8 text,
// done with ICU. An invalid UTF-8 sequence is read as U+FFFD. Thread-safe; the transforms
// throw TextUnicodeError only when ICU itself fails.

// Full Unicode lower-case mapping, no locale ("İ" becomes "i" followed by U+0307).
std::string lowercased(std::string_view text);

// Normalisation form C (canonical composition): the key under which canonically equivalent
// texts meet in a map.
std::string nfcNormalized(std::string_view text);

// Normalisation form KC (compatibility composition): a no-break space becomes a plain space.
std::string nfkcNormalized(std::string_view text);

// Diacritic-insensitive folding: decompose, drop the non-spacing marks (Mn), compose again.
std::string foldingDiacritics(std::string_view text);

// Character classes by Unicode general category.
bool isControlCharacter(char32_t c);      // Cc, Cf
bool isLetterCharacter(char32_t c);       // L*, M*
bool isDecimalDigit(char32_t c);          // Nd
bool isHorizontalWhitespace(char32_t c);  // Zs and tab
bool isLineBreak(char32_t c);             // U+000A to U+000D, U+0085, U+2028, U+2029
inline bool isWhitespaceOrLineBreak(char32_t c) { return isHorizontalWhitespace(c) || isLineBreak(c); }

// `text` without leading and trailing characters of the class.
std::string_view trimmingHorizontalWhitespace(std::string_view text);
std::string_view trimmingWhitespaceAndLineBreaks(std::string_view text);

// Calls `visit(codePoint)` for each code point of `text` (U+FFFD for an invalid sequence).
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit);

// The code point at byte `offset` and the offset after it.
char32_t codePointAt(std::string_view text, size_t& offset);

template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    for (size_t offset = 0; offset < text.size();) visit(codePointAt(text, offset));
}

// Appends the UTF-8 bytes of one code point.
void appendCodePoint(std::string& text, char32_t c);

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace sonalith
