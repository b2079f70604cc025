#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The small text rules that token text, transcripts and settings share, written once: walking
// UTF-8, the two whitespace classes, the word-start mark of token pieces, and whole signed
// decimals. Pure functions; safe on any thread.
namespace TextRules {

// One Unicode scalar read from UTF-8 text.
struct Scalar {
    char32_t value = 0;   // U+FFFD for a malformed sequence
    size_t length = 0;    // bytes read: the whole sequence, or the malformed maximal subpart (at least 1)
    bool isValid = true;  // false when the bytes were malformed
};

// The scalar that starts at byte `offset` (< text size). Malformed bytes read as U+FFFD over
// their maximal subpart, as Unicode recommends, so a walk always moves forward.
Scalar scalarAt(std::string_view text, size_t offset);

// Calls `visit(scalar, offset)` for every scalar of `text`, in order.
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    for (size_t offset = 0; offset < text.size();) {
        const Scalar scalar = scalarAt(text, offset);
        visit(scalar, offset);
        offset += scalar.length;
    }
}

// Appends the UTF-8 bytes of `scalar`; a surrogate or a value past U+10FFFF becomes U+FFFD.
void appendScalar(std::string& text, char32_t scalar);

// True when `text` is well-formed UTF-8: no overlong forms, surrogates or truncated sequences.
bool isValidUtf8(std::string_view text);

// `text` with each malformed sequence replaced by U+FFFD (maximal subparts, as Unicode
// recommends); well-formed text comes back unchanged.
std::string repairedUtf8(std::string_view text);

// Tab or a space separator (Unicode category Zs): the whitespace that is trimmed from transcript
// and word ends. Line breaks are not among them.
bool isSpaceOrTab(char32_t scalar);

// A scalar with the Unicode White_Space property: the space separators, tab, the line breaks
// (line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029).
bool isWhiteSpace(char32_t scalar);

// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028 and U+2029.
bool isLineBreak(char32_t scalar);

// `text` without the scalars for which `isTrimmed` holds at either end. Malformed bytes are never
// trimmed.
std::string_view trimmed(std::string_view text, bool (*isTrimmed)(char32_t));

// `text` without the tabs and space separators at either end.
std::string_view trimmedSpacesAndTabs(std::string_view text);

// `text` without the White_Space scalars (line breaks included) at either end.
std::string_view trimmedWhiteSpace(std::string_view text);

// True when `text` holds nothing but White_Space scalars (the empty text included).
bool isBlank(std::string_view text);

// "▁" (U+2581), which begins a token piece that starts a word.
inline constexpr std::string_view wordStartMark = "\u2581";
inline constexpr char32_t wordStartScalar = U'\u2581';

// True when the piece starts a word: it begins with the word-start mark or with a space.
bool startsWord(std::string_view piece);

// The piece without its leading word-start mark, or without its leading space.
std::string_view withoutWordStart(std::string_view piece);

// `text` with every word-start mark replaced by a space.
std::string replacingWordStartMarks(std::string_view text);

// The reverse, as tokenizers prepare text: every space (U+0020 only) replaced by the mark.
std::string markingWordStarts(std::string_view text);

// A whole decimal integer with an optional leading "+" or "-": digits only, no spaces, within
// the signed 64-bit range. No value for anything else.
std::optional<int64_t> parseSignedDecimal(std::string_view text);

}  // namespace TextRules

}  // namespace sonalith
