/*
 * Cleans a vocabulary term's text and reports what about it may hurt matching. Only a text
 * containing control or format characters is rewritten: those characters are dropped, together
 * with all white space except the plain space, and every later check reads that result. Each check
 * scans the whole text with containsAny and adds at most one warning.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTermSanitizer.hpp"

#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith {
namespace {

template <typename Test>
bool containsAny(std::string_view text, Test test) {
    bool found = false;
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t) { found = found || test(scalar.value); });
    return found;
}

// Digits are not ordinary here, so a term with digits gets both the numbers warning and the
// unusual-characters warning.
bool isOrdinaryTermCharacter(char32_t c) {
    return UnicodeProperty::isLetter(c) || UnicodeProperty::isMark(c) || TextRules::isSpaceOrTab(c) || c == U'-' ||
           c == U'\'';
}

// Line breaks, tabs and other white space go, and so do invisible controls (NUL, zero-width and
// bidirectional marks), which would otherwise survive into the term and never match speech.
std::string withoutControlsAndWhitespace(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t) {
        const char32_t c = scalar.value;
        if (c == U' ' || (!TextRules::isWhiteSpace(c) && !UnicodeProperty::isControlOrFormat(c))) {
            TextRules::appendScalar(kept, c);
        }
    });
    return kept;
}

}  // namespace

SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text) {
    SanitizedVocabularyTerm result{.sanitized = std::string(text)};
    if (containsAny(text, UnicodeProperty::isControlOrFormat)) {
        result.warnings.emplace_back("contains control characters");
        result.sanitized = withoutControlsAndWhitespace(text);
    }
    // Warns when folding diacritics changes the text beyond canonical equivalence, as "café"
    // folding to "cafe".
    if (!isCanonicallyEquivalent(foldingDiacritics(result.sanitized), result.sanitized)) {
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    if (containsAny(result.sanitized, UnicodeProperty::isDecimalDigit)) result.warnings.emplace_back("contains numbers");
    if (containsAny(result.sanitized, [](char32_t c) { return !isOrdinaryTermCharacter(c); })) {
        result.warnings.emplace_back("contains unusual characters");
    }
    return result;
}

}  // namespace sonalith
