// The rescorer's text operations: normal forms, similarity and capital carry-over.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_set>

namespace sonalith {
namespace {

// Keeps the apostrophe, the hyphen and any letter, mark or number by Unicode general category;
// normalizeForSimilarity drops everything else.
bool isKeptCharacter(char32_t c) {
    return c == U'\'' || c == U'-' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Full upper-casing in the root locale, so one character may become several, as "ß" becomes "SS".
std::string uppercasedCharacter(std::string_view character) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(character.data(), static_cast<int32_t>(character.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string result;
    text.toUTF8String(result);
    return result;
}

// ASCII without a carriage return (which joins a following line feed into one character) has one
// user-perceived character per byte and lower-cases byte by byte; the rescoring compares such
// texts thousands of times per window, so they skip the Unicode machinery.
bool isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

// Only A to Z change; every other byte passes through.
std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// One minus the edit distance over the longer length: "color" against "colour" gives 1 - 1/6,
// about 0.83. Two empty texts give 1.
float plainAsciiSimilarity(std::string_view a, std::string_view b) {
    const std::string first = asciiLowercased(a);
    const std::string second = asciiLowercased(b);
    const size_t longer = std::max(first.size(), second.size());
    if (longer == 0) return 1.0f;
    const auto distance = static_cast<float>(StringUtils::levenshteinDistance(first, second));
    return 1.0f - distance / static_cast<float>(longer);
}

// Counts runs of non-space characters, so "new york" gives 2 and extra spaces add nothing.
int64_t wordCount(std::string_view normalized) {
    int64_t count = 0;
    bool inWord = false;
    for (char c : normalized) {
        if (c != ' ' && !inWord) ++count;
        inWord = c != ' ';
    }
    return count;
}

}  // namespace

// Works on the lower-cased text. Space, tab and line feed become one separating space, never at
// the start. Other dropped characters join their neighbours, so "o.k." gives "ok" and "rock &
// roll" gives "rock roll".
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    std::string result;
    bool lastWasSpace = true;
    TextRules::forEachScalar(lowercased(text), [&](const TextRules::Scalar& scalar, size_t) {
        const char32_t c = scalar.value;
        if (isKeptCharacter(c)) {
            TextRules::appendScalar(result, c);
            lastWasSpace = false;
        } else if (c == U' ' || c == U'\t' || c == U'\n') {
            if (!lastWasSpace && !result.empty()) result += ' ';
            lastWasSpace = true;
        }
    });
    // Text ending in white space leaves a trailing separator, which the trim removes.
    return std::string(TextRules::trimmedWhiteSpace(result));
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    // Texts that are both plain ASCII take the byte-wise path. Otherwise both are lower-cased and
    // the distance is divided by the larger count of user-perceived characters.
    if (isPlainAscii(a) && isPlainAscii(b)) return plainAsciiSimilarity(a, b);
    const std::string first = lowercased(a);
    const std::string second = lowercased(b);
    const size_t longer = std::max(graphemeClusterCount(first), graphemeClusterCount(second));
    if (longer == 0) return 1.0f;
    const auto distance = static_cast<float>(StringUtils::levenshteinDistance(first, second));
    return 1.0f - distance / static_cast<float>(longer);
}

// Empty forms are skipped and the set collapses duplicates, so two terms sharing an alias give one
// entry.
std::set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::set<std::string> forms;
    const auto add = [&](std::string_view text) {
        std::string form = normalizeForSimilarity(text);
        if (!form.empty()) forms.insert(std::move(form));
    };
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        add(term.text());
        if (term.aliases()) {
            for (const std::string& alias : *term.aliases()) add(alias);
        }
    }
    return forms;
}

// The term's own text comes first, then the aliases of the terms that
// aliasedTermsByLowercasedText_ lists for its lower-cased text, then its own aliases. Each normal
// form appears once, at its first position, with its word count. Listed terms are dereferenced for
// aliases, so that map must list only terms that have them.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    const auto add = [&](std::string_view candidate) {
        std::string normalized = normalizeForSimilarity(candidate);
        if (normalized.empty() || !seen.insert(normalized).second) return;
        const int64_t words = wordCount(normalized);
        forms.push_back({std::move(normalized), words});
    };
    add(term.text());
    if (const auto found = aliasedTermsByLowercasedText_.find(term.textLowercased());
        found != aliasedTermsByLowercasedText_.end()) {
        for (const size_t index : found->second) {
            for (const std::string& alias : *vocabulary_.terms[index].aliases()) add(alias);
        }
    }
    if (term.aliases()) {
        for (const std::string& alias : *term.aliases()) add(alias);
    }
    return forms;
}

// Upper-cases the replacement's whole first user-perceived character only when the original starts
// with an upper-case scalar and the replacement with a lower-case one. "Sonar" with "radar" gives
// "Radar", while an original "sonar" or an already capitalised replacement leaves the replacement
// unchanged.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) const {
    const std::string_view originalFirst = graphemeClusterPrefix(original, 1);
    const std::string_view replacementFirst = graphemeClusterPrefix(replacement, 1);
    // An empty original or replacement returns the replacement as it is.
    if (originalFirst.empty() || replacementFirst.empty()) return std::string(replacement);
    const char32_t originalStart = TextRules::scalarAt(originalFirst, 0).value;
    const char32_t replacementStart = TextRules::scalarAt(replacementFirst, 0).value;
    if (!u_isUUppercase(static_cast<UChar32>(originalStart)) || !u_isULowercase(static_cast<UChar32>(replacementStart))) {
        return std::string(replacement);
    }
    return uppercasedCharacter(replacementFirst) + std::string(replacement.substr(replacementFirst.size()));
}

}  // namespace sonalith
