/*
 * Wraps ICU for case mapping, compatibility normalization and diacritic folding. Each function
 * converts the UTF-8 input to an icu::UnicodeString, runs an ICU operation and converts the result
 * back. ICU status failures become TextUnicodeError::icuFailure, carrying the operation name and
 * ICU's error name.
 */
#include "Sonalith/Shared/TextNormalization.hpp"

#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace sonalith {
namespace {

void throwOnFailure(UErrorCode status, const char* operation) {
    if (U_FAILURE(status)) throw TextUnicodeError::icuFailure(operation, u_errorName(status));
}

icu::UnicodeString unicode(std::string_view text) {
    // ICU string lengths are 32-bit signed, so longer input is refused before conversion.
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
    // The getter returns ICU's shared normalizer, which the caller neither owns nor deletes; its
    // status is checked before the normalizer is used.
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
    // The root locale gives language-independent case mapping, so results do not vary with the
    // process locale.
    value.toLower(icu::Locale::getRoot());
    return utf8(value);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString value = unicode(text);
    value.toUpper(icu::Locale::getRoot());
    return utf8(value);
}

std::string nfkdNormalized(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKDInstance); }

std::string nfkcNormalized(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKCInstance); }

std::string foldingDiacritics(std::string_view text) {
    const std::string decomposed = canonicalDecomposition(text);
    std::string kept;
    kept.reserve(decomposed.size());
    TextRules::forEachScalar(decomposed, [&](const TextRules::Scalar& scalar, size_t) {
        // After canonical decomposition, accents are separate nonspacing marks (category Mn).
        // Dropping them turns "é", decomposed to "e" plus U+0301, into "e".
        if (!inCategories(scalar.value, U_GC_MN_MASK)) TextRules::appendScalar(kept, scalar.value);
    });
    return canonicalKey(kept);
}

}  // namespace sonalith
