#include "Sonalith/Shared/TextNormalization.hpp"

#include "Sonalith/Shared/TextUnicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace sonalith {
namespace {

void throwOnFailure(UErrorCode status, const char* operation) {
    if (U_FAILURE(status)) throw TextUnicodeError::icuFailure(operation, u_errorName(status));
}

icu::UnicodeString unicode(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
        throw TextUnicodeError::icuFailure("conversion", "U_INDEX_OUTOFBOUNDS_ERROR");
    }
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

using NormalizerGetter = const icu::Normalizer2* (*)(UErrorCode&);

std::string normalized(std::string_view text, NormalizerGetter getter) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = getter(status);
    throwOnFailure(status, "normalization");
    const icu::UnicodeString result = normalizer->normalize(unicode(text), status);
    throwOnFailure(status, "normalization");
    return utf8(result);
}

bool inCategories(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }

}  // namespace

std::string lowercased(std::string_view text) {
    icu::UnicodeString value = unicode(text);
    value.toLower(icu::Locale::getRoot());
    return utf8(value);
}

std::string nfcNormalized(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFCInstance); }

std::string nfkcNormalized(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKCInstance); }

std::string foldingDiacritics(std::string_view text) {
    const std::string decomposed = canonicalDecomposition(text);
    std::string kept;
    kept.reserve(decomposed.size());
    forEachCodePoint(decomposed, [&](char32_t c) {
        if (!inCategories(c, U_GC_MN_MASK)) appendCodePoint(kept, c);
    });
    return nfcNormalized(kept);
}

bool isControlCharacter(char32_t c) { return inCategories(c, U_GC_CC_MASK | U_GC_CF_MASK); }
bool isLetterCharacter(char32_t c) { return inCategories(c, U_GC_L_MASK | U_GC_M_MASK); }
bool isDecimalDigit(char32_t c) { return inCategories(c, U_GC_ND_MASK); }
bool isHorizontalWhitespace(char32_t c) { return c == U'\t' || inCategories(c, U_GC_ZS_MASK); }
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

namespace {

template <typename Keep>
std::string_view trimming(std::string_view text, Keep isTrimmed) {
    size_t begin = text.size();
    size_t end = 0;
    for (size_t offset = 0; offset < text.size();) {
        const size_t start = offset;
        if (!isTrimmed(codePointAt(text, offset))) {
            begin = std::min(begin, start);
            end = offset;
        }
    }
    return begin >= end ? text.substr(0, 0) : text.substr(begin, end - begin);
}

}  // namespace

std::string_view trimmingHorizontalWhitespace(std::string_view text) {
    return trimming(text, isHorizontalWhitespace);
}

std::string_view trimmingWhitespaceAndLineBreaks(std::string_view text) {
    return trimming(text, isWhitespaceOrLineBreak);
}

char32_t codePointAt(std::string_view text, size_t& offset) {
    // A code point spans at most four bytes, so a four-byte window keeps the index in range
    // whatever the length of the text.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + offset);
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size() - offset, 4));
    int32_t index = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    offset += static_cast<size_t>(index);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

void appendCodePoint(std::string& text, char32_t c) {
    uint8_t buffer[4];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), failed);
    if (failed) {
        text += "\xEF\xBF\xBD";
        return;
    }
    text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

bool isValidUtf8(std::string_view text) {
    for (size_t offset = 0; offset < text.size();) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + offset);
        const auto length = static_cast<int32_t>(std::min<size_t>(text.size() - offset, 4));
        int32_t index = 0;
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) return false;
        offset += static_cast<size_t>(index);
    }
    return true;
}

}  // namespace sonalith
