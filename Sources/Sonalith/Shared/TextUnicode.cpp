/*
 * Implements, with ICU, the grapheme segmentation, canonical normalisation, scalar decoding and
 * character properties declared in TextUnicode.hpp. Segmentation goes through forEachCluster,
 * which wraps the UTF-8 bytes in a UText so that break positions are byte offsets into the
 * caller's text. It drives a per-thread break iterator and detaches it afterwards. Normalisation
 * converts to an ICU UnicodeString, normalises it and converts the result back to UTF-8. Scalar
 * decoding reuses TextRules::scalarAt, and every ICU failure becomes a TextUnicodeError through
 * throwOnFailure.
 */
#include "Sonalith/Shared/TextUnicode.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace sonalith {
namespace {

void throwOnFailure(UErrorCode status, const char* operation) {
    // Only failure codes throw; ICU warning codes pass through.
    if (U_FAILURE(status)) throw TextUnicodeError::icuFailure(operation, u_errorName(status));
}

// A character break iterator per thread: making one loads rules, and an iterator is not thread-safe.
icu::BreakIterator& characterBreakIterator() {
    // The iterator is created on a thread's first use and reused by every later call on that
    // thread.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        throwOnFailure(status, "character segmentation");
        // A null iterator with a success status is reported as a failure too, so the reference
        // returned below is never null.
        if (!iterator) throw TextUnicodeError::icuFailure("character segmentation", "no iterator");
    }
    return *iterator;
}

// Calls `visit(begin, end)` with the byte range of each user-perceived character of `text` until it
// returns false. Works on the UTF-8 bytes directly so that ranges index `text`.
template <typename Visit>
void forEachCluster(std::string_view text, Visit visit) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the UText on every exit, including the throws below.
    std::unique_ptr<UText, decltype(&utext_close)> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    throwOnFailure(status, "character segmentation");
    icu::BreakIterator& iterator = characterBreakIterator();
    iterator.setText(utf8.get(), status);
    throwOnFailure(status, "character segmentation");
    int32_t begin = iterator.first();
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; begin = end, end = iterator.next()) {
        if (!visit(static_cast<size_t>(begin), static_cast<size_t>(end))) break;
    }
    // The iterator outlives this call; it must not keep pointing into `text`.
    iterator.setText(icu::UnicodeString());
}

icu::UnicodeString toUnicodeString(std::string_view text, const char* operation) {
    // fromUTF8 takes a 32-bit length, so longer text is refused instead of being cut short.
    if (text.size() > static_cast<size_t>(INT32_MAX)) throw TextUnicodeError::icuFailure(operation, "U_INDEX_OUTOFBOUNDS_ERROR");
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Decodes the scalar at `offset` and moves `offset` past it.
char32_t nextScalar(std::string_view text, size_t& offset) {
    const TextRules::Scalar scalar = TextRules::scalarAt(text, offset);
    offset += scalar.length;
    return scalar.value;
}

int8_t generalCategory(char32_t scalar) { return static_cast<int8_t>(u_charType(static_cast<UChar32>(scalar))); }

uint32_t categoryMask(char32_t scalar) { return U_MASK(generalCategory(scalar)); }

}  // namespace

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> clusters;
    forEachCluster(text, [&](size_t begin, size_t end) {
        clusters.emplace_back(text.substr(begin, end - begin));
        return true;
    });
    return clusters;
}

size_t graphemeClusterCount(std::string_view text) {
    size_t count = 0;
    forEachCluster(text, [&](size_t, size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view graphemeClusterPrefix(std::string_view text, size_t maxClusters) {
    size_t count = 0;
    size_t prefixEnd = 0;
    // A limit of 0 returns the empty start of the text without segmenting it; empty text yields no
    // clusters, so prefixEnd stays 0.
    if (maxClusters == 0) return text.substr(0, 0);
    forEachCluster(text, [&](size_t, size_t end) {
        prefixEnd = end;
        return ++count < maxClusters;
    });
    return text.substr(0, prefixEnd);
}

std::string canonicalDecomposition(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The NFD instance is ICU's shared object and is not deleted here.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    throwOnFailure(status, "normalization");
    const icu::UnicodeString source = toUnicodeString(text, "normalization");
    const icu::UnicodeString decomposed = nfd->normalize(source, status);
    throwOnFailure(status, "normalization");
    std::string result;
    decomposed.toUTF8String(result);
    return result;
}

bool isCanonicallyEquivalent(std::string_view first, std::string_view second) {
    // Byte-equal texts skip both ICU round trips.
    if (first == second) return true;
    return canonicalDecomposition(first) == canonicalDecomposition(second);
}

std::string canonicalKey(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    throwOnFailure(status, "normalization");
    const icu::UnicodeString source = toUnicodeString(text, "normalization");
    // Text already in NFC comes back as its own bytes; the status is checked too, because the
    // quick check can fail.
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when they are given a failure status, so the status is reset before
    // normalize runs.
    status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc->normalize(source, status);
    throwOnFailure(status, "normalization");
    std::string result;
    composed.toUTF8String(result);
    return result;
}

std::u32string unicodeScalars(std::string_view text) {
    std::u32string scalars;
    // A text never holds more scalars than bytes, so this reserve is an upper bound.
    scalars.reserve(text.size());
    for (size_t offset = 0; offset < text.size();) scalars.push_back(nextScalar(text, offset));
    return scalars;
}

std::vector<std::string> unicodeScalarStrings(std::string_view text) {
    std::vector<std::string> scalars;
    for (size_t offset = 0; offset < text.size();) {
        const size_t begin = offset;
        nextScalar(text, offset);
        // Each entry keeps the original bytes, so a malformed subpart becomes an entry of its own
        // raw bytes.
        scalars.emplace_back(text.substr(begin, offset - begin));
    }
    return scalars;
}

std::optional<char32_t> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t offset = 0;
    return nextScalar(text, offset);
}

std::optional<char32_t> scalarBefore(std::string_view text, size_t offset) {
    // An offset past the end counts as the end.
    offset = std::min(offset, text.size());
    if (offset == 0) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t index = static_cast<int32_t>(offset);
    UChar32 scalar = 0;
    // U8_PREV moves `index` back to the start of the preceding scalar without going below 0; for
    // "a\xC3\xA9" at offset 3 it gives U+00E9.
    U8_PREV(bytes, 0, index, scalar);
    return scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
}

namespace UnicodeProperty {

bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC); }

bool isUppercase(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_UPPERCASE); }

bool hasNumericType(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isEmoji(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI); }

bool isEmojiPresentation(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_EMOJI_PRESENTATION);
}

// categoryMask turns the category into one bit, so a group such as L (Lu, Ll, Lt, Lm, Lo) is
// tested with a single AND.
bool isLetter(char32_t scalar) { return (categoryMask(scalar) & U_GC_L_MASK) != 0; }

bool isMark(char32_t scalar) { return (categoryMask(scalar) & U_GC_M_MASK) != 0; }

bool isControlOrFormat(char32_t scalar) { return (categoryMask(scalar) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0; }

// Nd only; hasNumericType also accepts letter-like and fractional numbers.
bool isDecimalDigit(char32_t scalar) { return generalCategory(scalar) == U_DECIMAL_DIGIT_NUMBER; }

bool isSeparator(char32_t scalar) { return (categoryMask(scalar) & U_GC_Z_MASK) != 0; }

bool isSpaceSeparator(char32_t scalar) { return generalCategory(scalar) == U_SPACE_SEPARATOR; }

bool isOpenPunctuation(char32_t scalar) { return generalCategory(scalar) == U_START_PUNCTUATION; }

}  // namespace UnicodeProperty

// The base is built first, from `operation` and `icuErrorName` before the members below move them
// away.
TextUnicodeError::TextUnicodeError(Kind kind, std::string operation, std::string icuErrorName)
    : SonalithError("Unicode " + operation + " failed: " + icuErrorName),
      kind(kind),
      operation(std::move(operation)),
      icuErrorName(std::move(icuErrorName)) {}

// The constructor is private, so this factory is the only way to build the error.
TextUnicodeError TextUnicodeError::icuFailure(std::string operation, std::string icuErrorName) {
    return TextUnicodeError(Kind::icuFailure, std::move(operation), std::move(icuErrorName));
}

}  // namespace sonalith
