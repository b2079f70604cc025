/*
 * Turns a vocabulary file into a CustomVocabularyContext. JSON is parsed through
 * CustomVocabularyConfig. Each term's text and aliases are then cleaned by the sanitizer, with its
 * warnings logged, and only the settings the file gives replace the defaults. Plain text is
 * checked as UTF-8, split at Unicode line breaks and read as one term per line. loadVocabularyFile
 * picks the format from the first non-blank byte, and the chosen loader reads the file again by
 * its path.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyTermSanitizer.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <optional>
#include <string_view>

namespace sonalith {
namespace {

constexpr float kPlainTextWeight = 10.0f;

// Cleaned aliases without the empty ones; none when nothing remains.
std::optional<std::vector<std::string>> cleanedAliases(const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const std::string& alias : *aliases) {
        std::string cleaned = sanitizeVocabularyTerm(alias).sanitized;
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    // A list whose aliases all clean to empty becomes absent, so no term carries an empty alias
    // list.
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Only the text and aliases are cleaned; the weight, both id lists and minSimilarity pass through
// as given.
std::optional<CustomVocabularyTerm> cleanedJsonTerm(const CustomVocabularyTerm& term, const AppLogger& logger) {
    SanitizedVocabularyTerm cleaned = sanitizeVocabularyTerm(term.text());
    if (!cleaned.warnings.empty()) logger.warning("Term '" + term.text() + "': " + StringUtils::joined(cleaned.warnings, ", "));
    if (cleaned.sanitized.empty()) {
        logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
        return std::nullopt;
    }
    return CustomVocabularyTerm(std::move(cleaned.sanitized), term.weight(), cleanedAliases(term.aliases()),
                                term.tokenIds(), term.ctcTokenIds(), term.minSimilarity());
}

// Lines end at LF, VT, FF, CR, CR LF, NEL, LS and PS.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Decodes scalar by scalar so that multi-byte breaks such as LS are found; `at` is the byte
    // where the break begins, which is where the line ends.
    for (size_t offset = 0; offset < text.size();) {
        const size_t at = offset;
        const TextRules::Scalar scalar = TextRules::scalarAt(text, offset);
        const char32_t c = scalar.value;
        offset += scalar.length;
        if (!TextRules::isLineBreak(c)) continue;
        lines.push_back(text.substr(start, at - start));
        // Without skipping the LF, "a\r\nb" would give "a", "", "b" rather than "a", "b".
        if (c == U'\r' && offset < text.size() && text[offset] == '\n') ++offset;
        start = offset;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string> splitAliases(std::string_view text) {
    std::vector<std::string> aliases;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        // When no comma follows, `comma - start` wraps to a huge count and substr stops at the
        // end, so the last piece is still taken: " k8s , ,kube" gives "k8s" and "kube".
        const std::string_view alias = TextRules::trimmedSpacesAndTabs(text.substr(start, comma - start));
        if (!alias.empty()) aliases.emplace_back(alias);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return aliases;
}

std::optional<CustomVocabularyTerm> plainTextTerm(std::string_view line) {
    line = TextRules::trimmedWhiteSpace(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    // Only the first colon splits the line: in "A: b:c" the alias text is " b:c".
    const size_t colon = line.find(':');
    std::string text = sanitizeVocabularyTerm(TextRules::trimmedSpacesAndTabs(line.substr(0, colon))).sanitized;
    // The line is dropped along with its aliases, and unlike the JSON path, no warning is logged.
    if (text.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> aliases;
    if (colon != std::string_view::npos) aliases = cleanedAliases(splitAliases(line.substr(colon + 1)));
    return CustomVocabularyTerm(std::move(text), kPlainTextWeight, std::move(aliases));
}

}  // namespace

bool CustomVocabularyContext::isBelowMinTermLength(const CustomVocabularyTerm& term) const {
    // Counts grapheme clusters, so "k8s" (3) is not below the default of 3; a negative
    // minTermLength puts no term below it.
    return static_cast<int64_t>(graphemeClusterCount(term.text())) < minTermLength;
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    const CustomVocabularyConfig config = CustomVocabularyConfig::fromJson(readFileText(file), file.string());
    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        if (auto cleaned = cleanedJsonTerm(term, logger)) context.terms.push_back(std::move(*cleaned));
    }
    // Each setting replaces its ContextBiasingConstants default only when the file gives it.
    if (config.alpha) context.alpha = *config.alpha;
    if (config.minCtcScore) context.minCtcScore = *config.minCtcScore;
    if (config.minSimilarity) context.minSimilarity = *config.minSimilarity;
    if (config.minCombinedConfidence) context.minCombinedConfidence = *config.minCombinedConfidence;
    if (config.minTermLength) context.minTermLength = *config.minTermLength;
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const std::string text = readFileText(file);
    if (!TextRules::isValidUtf8(text)) throw CustomVocabularyError::malformed(file, "the text is not valid UTF-8");
    CustomVocabularyContext context;
    for (std::string_view line : splitLines(text)) {
        if (auto term = plainTextTerm(line)) context.terms.push_back(std::move(*term));
    }
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& file) {
    const std::string text = readFileText(file);
    // Only these four bytes are skipped, so a file that starts with a byte-order mark is read as
    // plain text.
    const size_t first = text.find_first_not_of(" \t\n\r");
    if (first != std::string::npos && text[first] == '{') return load(file);
    return loadFromSimpleFormat(file);
}

}  // namespace sonalith
