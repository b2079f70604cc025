/*
 * Converts UTF-8 text to ICU's UTF-16 strings to count grapheme clusters, trim white space and
 * punctuation, and search regular expressions, mapping ICU's offsets back to UTF-8 bytes.
 * characterBoundaries underlies isCharacterBoundary, firstCharacters and lastCharacters, each of
 * which recomputes it on every call. Malformed bytes become U+FFFD in the conversion, so
 * well-formedness is judged by whether the text survives a round trip.
 */
#include "screen-call/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "screen-call/ScreenCallError.hpp"

namespace kest {
namespace {

// ICU works in UTF-16; these map its offsets back to the UTF-8 bytes the rest of the picker uses.
std::vector<std::size_t> utf8OffsetsOfUnits(const icu::UnicodeString& text) {
    // One entry per UTF-16 unit plus one for the end, so the offset text.length(), which the break
    // iterator returns last, maps to the total byte count.
    std::vector<std::size_t> offsets(static_cast<std::size_t>(text.length()) + 1, 0);
    std::size_t bytes = 0;
    for (int32_t unit = 0; unit < text.length();) {
        const UChar32 c = text.char32At(unit);
        const int32_t units = U16_LENGTH(c);
        // Both units of a surrogate pair map to the character's first byte; for "a" then U+1F600
        // (two units, four bytes) the table reads 0, 1, 1, 5.
        for (int32_t k = 0; k < units; ++k) offsets[static_cast<std::size_t>(unit + k)] = bytes;
        bytes += static_cast<std::size_t>(U8_LENGTH(c));
        unit += units;
    }
    offsets.back() = bytes;
    return offsets;
}

bool isWhitespace(UChar32 c) {
    // Line feed through carriage return and NEL are tested besides the Unicode white-space
    // property.
    return u_isUWhiteSpace(c) || c == 0x85 || (c >= 0x0A && c <= 0x0D);
}

bool isWhitespaceOrPunctuation(UChar32 c) {
    return isWhitespace(c) || u_ispunct(c);
}

template <typename Predicate>
std::string trimCodePoints(const std::string& text, Predicate drop) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    int32_t begin = 0;
    int32_t end = unicode.length();
    while (begin < end && drop(unicode.char32At(begin))) begin = unicode.moveIndex32(begin, 1);
    while (end > begin) {
        const int32_t previous = unicode.moveIndex32(end, -1);
        if (!drop(unicode.char32At(previous))) break;
        end = previous;
    }
    std::string result;
    unicode.tempSubStringBetween(begin, end).toUTF8String(result);
    return result;
}

}  // namespace

bool isWellFormedUtf8(const std::string& text) {
    std::string roundTrip;
    // Conversion replaces malformed bytes with U+FFFD, so the text comes back byte for byte only
    // when it was well-formed.
    icu::UnicodeString::fromUTF8(text).toUTF8String(roundTrip);
    return roundTrip == text;
}

std::vector<std::size_t> characterBoundaries(const std::string& text) {
    // Malformed input is first made well-formed, so offsets refer to the repaired text.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::string repaired;
    unicode.toUTF8String(repaired);
    const std::vector<std::size_t> utf8Offsets = utf8OffsetsOfUnits(unicode);

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<std::size_t> boundaries;
    if (U_FAILURE(status)) {
        // Without a break iterator every byte offset of the repaired text counts as a boundary, so
        // character counts become byte counts.
        for (std::size_t i = 0; i <= repaired.size(); ++i) boundaries.push_back(i);
        return boundaries;
    }
    breaks->setText(unicode);
    for (int32_t b = breaks->first(); b != icu::BreakIterator::DONE; b = breaks->next()) {
        boundaries.push_back(utf8Offsets[static_cast<std::size_t>(b)]);
    }
    // At least one entry keeps boundaries.size() - 1, the character count used by firstCharacters
    // and lastCharacters, from wrapping below zero.
    if (boundaries.empty()) boundaries.push_back(0);
    return boundaries;
}

bool isCharacterBoundary(const std::string& text, std::size_t byteOffset) {
    const std::vector<std::size_t> boundaries = characterBoundaries(text);
    for (std::size_t b : boundaries) {
        if (b == byteOffset) return true;
    }
    return false;
}

std::string firstCharacters(const std::string& text, std::size_t count) {
    const std::vector<std::size_t> boundaries = characterBoundaries(text);
    // For "abc" the boundaries are 0, 1, 2, 3, three characters; count 2 gives bytes [0, 2), "ab".
    if (boundaries.size() - 1 <= count) return text;
    return text.substr(0, boundaries[count]);
}

std::string lastCharacters(const std::string& text, std::size_t count) {
    const std::vector<std::size_t> boundaries = characterBoundaries(text);
    const std::size_t characters = boundaries.size() - 1;
    if (characters <= count) return text;
    // For "abc" and count 2, boundaries[3 - 2] is 1, giving "bc".
    return text.substr(boundaries[characters - count]);
}

std::string trimWhitespace(const std::string& text) {
    return trimCodePoints(text, isWhitespace);
}

std::string trimWhitespaceAndPunctuation(const std::string& text) {
    return trimCodePoints(text, isWhitespaceOrPunctuation);
}

TextPattern::TextPattern(const std::string& pattern) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    pattern_.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    // The error names the pattern and ICU's error code; the parse position in parseError is not
    // passed on.
    if (U_FAILURE(status)) throw ScreenCallError::invalidPattern(pattern, u_errorName(status));
}

TextPattern::~TextPattern() = default;

bool TextPattern::isFound(const std::string& text) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(unicode, status));
    // A matcher that cannot be made, or a search that sets a failure status, reads as not found
    // rather than throwing.
    if (U_FAILURE(status)) return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

}  // namespace kest
