/*
 * Implements the UTF-8 walking, whitespace classes, trimming, word-start mark conversion and
 * signed decimal parsing declared in TextRules.hpp. scalarAt is the one decoder: isValidUtf8,
 * repairedUtf8, trimmed and isBlank all walk text through it, directly or through forEachScalar.
 * Because of that they agree on where a malformed sequence ends. Whitespace classes come from ICU
 * character properties, and the word-start functions are plain byte replacements done by
 * StringUtils.
 */
#include "Sonalith/Shared/TextRules.hpp"

#include "Sonalith/Shared/StringUtils.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

namespace sonalith::TextRules {

Scalar scalarAt(std::string_view text, size_t offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + offset);
    // ICU counts in 32 bits; one scalar is never longer than four bytes.
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size() - offset, 4));
    int32_t end = 0;
    UChar32 value = 0;
    // U8_NEXT moves `end` past the whole scalar, or past the malformed maximal subpart, and sets a
    // negative value on error; with at least one byte left, `end` ends up between 1 and 4.
    U8_NEXT(bytes, end, length, value);
    if (value < 0) {
        return Scalar{U'\uFFFD', static_cast<size_t>(end), false};
    }
    return Scalar{static_cast<char32_t>(value), static_cast<size_t>(end), true};
}

void appendScalar(std::string& text, char32_t scalar) {
    uint8_t buffer[4];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(scalar), failed);
    // A surrogate has no UTF-8 form; it and any value U8_APPEND rejects are written as the three
    // bytes of U+FFFD instead.
    if (failed || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        text += "\xEF\xBF\xBD";
        return;
    }
    text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

bool isValidUtf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        // Request lines and file names are nearly all ASCII: skip eight such bytes at a time.
        if (at + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        // Non-ASCII bytes, and a tail shorter than eight bytes, are decoded one scalar at a time
        // before the fast path is tried again.
        const Scalar scalar = scalarAt(text, at);
        if (!scalar.isValid) return false;
        at += scalar.length;
    }
    return true;
}

std::string repairedUtf8(std::string_view text) {
    // Valid text is copied unchanged; otherwise valid scalars keep their bytes and each malformed
    // subpart becomes one U+FFFD, so "a\xC3" gives "a" followed by U+FFFD.
    if (isValidUtf8(text)) return std::string(text);
    std::string repaired;
    repaired.reserve(text.size());
    forEachScalar(text, [&](const Scalar& scalar, size_t offset) {
        repaired.append(scalar.isValid ? text.substr(offset, scalar.length) : "\xEF\xBF\xBD");
    });
    return repaired;
}

bool isSpaceOrTab(char32_t scalar) {
    // Tab is category Cc, not Zs, so it is added by hand; the other control characters, line feed
    // included, stay out.
    return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

bool isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

std::string_view trimmed(std::string_view text, bool (*isTrimmed)(char32_t)) {
    size_t begin = text.size();
    size_t end = 0;
    // `begin` keeps the offset of the first kept scalar and `end` the end of the last one; for "
    // a b\t" with isSpaceOrTab they become 2 and 5, giving "a b".
    forEachScalar(text, [&](const Scalar& scalar, size_t offset) {
        if (scalar.isValid && isTrimmed(scalar.value)) return;
        begin = std::min(begin, offset);
        end = offset + scalar.length;
    });
    // Text that is empty or wholly trimmed leaves begin at the size and end at 0, which gives the
    // empty view.
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view trimmedSpacesAndTabs(std::string_view text) { return trimmed(text, isSpaceOrTab); }

std::string_view trimmedWhiteSpace(std::string_view text) { return trimmed(text, isWhiteSpace); }

bool isBlank(std::string_view text) {
    bool blank = true;
    // A malformed byte reads as U+FFFD, which is not White_Space, so it makes the text non-blank.
    forEachScalar(text, [&](const Scalar& scalar, size_t) { blank = blank && isWhiteSpace(scalar.value); });
    return blank;
}

bool startsWord(std::string_view piece) {
    return piece.starts_with(wordStartMark) || piece.starts_with(' ');
}

std::string_view withoutWordStart(std::string_view piece) {
    if (piece.starts_with(wordStartMark)) return piece.substr(wordStartMark.size());
    // At most one mark or one space is removed, and the mark is checked first.
    return piece.starts_with(' ') ? piece.substr(1) : piece;
}

std::string replacingWordStartMarks(std::string_view text) {
    return StringUtils::replacingAll(text, wordStartMark, " ");
}

std::string markingWordStarts(std::string_view text) { return StringUtils::replacingAll(text, " ", wordStartMark); }

std::optional<int64_t> parseSignedDecimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // A digit must follow the sign, so "", "-", "+-5" and " 5" are rejected before from_chars
    // runs.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Values past the uint64 range fail here with result_out_of_range, and trailing characters
    // fail the end check.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The negative limit is one larger, so "-9223372036854775808" gives magnitude 2^63; unsigned 0
    // - 2^63 wraps to 2^63, which converts to INT64_MIN.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace sonalith::TextRules
