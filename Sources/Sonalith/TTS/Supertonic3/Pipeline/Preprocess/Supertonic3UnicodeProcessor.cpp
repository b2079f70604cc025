/*
 * Prepares and encodes text for the Supertonic-3 encoder. `preprocess` runs one fixed sequence
 * over a text: NFKD normalisation, pictograph removal, the replacement table in order, collapsing
 * of doubled quotes, whitespace runs made one space, trimming, a full stop when no closing mark
 * ends the text, then the language tags. `encode` checks every language before building anything,
 * then maps each preprocessed text scalar by scalar through the indexer into a fixed-width,
 * zero-padded row and derives the mask from the counts used. The two patterns are compiled once,
 * on first use, and shared.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"

#include "Sonalith/Shared/StringUtils.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/Shared/TextPattern.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace sonalith {

namespace {

using Replacement = std::pair<std::string_view, std::string_view>;

// Applied in this order, each once over the whole text: typographic marks made plain, two signs
// removed, three spelled out, and the space before punctuation dropped.
const std::array<Replacement, 27> kReplacements = {{
    {"\u2013", "-"}, {"\u2014", "-"}, {"_", " "}, {"\u201C", "\""}, {"\u201D", "\""},
    {"\u2018", "'"}, {"\u2019", "'"}, {"`", "'"}, {"[", " "}, {"]", " "},
    {"|", " "}, {"/", " "}, {"#", " "}, {"\u2192", " "}, {"\u2190", " "},
    {"\u00A9", ""}, {"\\", ""},
    {"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "},
    {" ,", ","}, {" .", "."}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}, {" '", "'"},
}};

// Four inclusive code-point ranges; any scalar inside one is removed. Values between the first two
// ranges (0x1F650 to 0x1F67F) are kept.
bool isDroppedSymbol(char32_t c) {
    return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF);
}

using StringUtils::replacingAll;

// One replacingAll pass does not overlap its matches, so it can leave doubles behind: "''''"
// becomes "''" and only a second pass gives "'". The loop ends because each pass shortens the
// text.
std::string collapsingRepeats(std::string text, std::string_view doubled, std::string_view single) {
    while (text.find(doubled) != std::string::npos) text = replacingAll(text, doubled, single);
    return text;
}

// Copies the original UTF-8 bytes of each kept scalar by its offset and length, so kept text is
// not re-encoded.
std::string withoutDroppedSymbols(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t offset) {
        if (!isDroppedSymbol(scalar.value)) kept.append(text.substr(offset, scalar.length));
    });
    return kept;
}

// One or more whitespace characters of ICU's class, compiled once in a function-local static.
const TextPattern& whitespaceRun() {
    static const TextPattern pattern(std::string(TextPattern::icuWhitespace) + "+");
    return pattern;
}

// A text ending in any of these ASCII or CJK closing marks, quotes or brackets gets no added full
// stop.
const TextPattern& finalMark() {
    static const TextPattern pattern(
        "[.!?;:,'\"\u201C\u201D\u2018\u2019)\\]}\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB]$");
    return pattern;
}

}  // namespace

Supertonic3UnicodeProcessor::Supertonic3UnicodeProcessor(std::vector<int64_t> indexer) : indexer_(std::move(indexer)) {}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
    // Normalising first lets the symbol filter and the table see decomposed forms.
    std::string result = withoutDroppedSymbols(nfkdNormalized(text));
    // Each entry runs over the whole text in table order, so later entries see what earlier ones
    // produced.
    for (const auto& [target, replacement] : kReplacements) result = replacingAll(result, target, replacement);
    // Runs after the table, which turns curly quotes into straight ones that may now sit side by
    // side.
    result = collapsingRepeats(std::move(result), "\"\"", "\"");
    result = collapsingRepeats(std::move(result), "''", "'");
    // Runs after the table, which inserts spaces for several marks and for "@".
    result = whitespaceRun().replacingAll(result, " ");
    result = std::string(TextRules::trimmedWhiteSpace(result));
    // An empty result gets no full stop and becomes "<xx></xx>"; "Hello" becomes "Hello." and
    // "Hello!" stays.
    if (!result.empty() && !finalMark().matches(result)) result += ".";
    const std::string language(lang);
    return "<" + language + ">" + result + "</" + language + ">";
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                         const std::vector<std::string>& languages) const {
    // All codes are checked before any text is encoded.
    for (const std::string& lang : languages) {
        if (!Supertonic3Constants::isAvailableLanguage(lang)) throw Supertonic3Error::unsupportedLanguage(lang);
    }
    constexpr size_t fixed = Supertonic3Constants::textTFixed;
    Encoded encoded;
    std::vector<int64_t> lengths;
    // Pairs up to the shorter of the two lists; extra entries in the longer one are ignored.
    for (size_t i = 0; i < texts.size() && i < languages.size(); ++i) {
        const std::u32string scalars = unicodeScalars(preprocess(texts[i], languages[i]));
        // Scalars past the fixed width are dropped, so a long text loses its closing tag.
        const size_t used = std::min(scalars.size(), fixed);
        std::vector<int64_t> ids(fixed, 0);
        for (size_t j = 0; j < used; ++j) {
            const auto codePoint = static_cast<size_t>(scalars[j]);
            // A code point beyond the table gets -1; padding stays 0.
            ids[j] = codePoint < indexer_.size() ? indexer_[codePoint] : -1;
        }
        encoded.ids.push_back(std::move(ids));
        lengths.push_back(static_cast<int64_t>(used));
    }
    // The mask is built at the fixed width, from the capped counts.
    encoded.mask = mask(lengths, static_cast<int>(fixed));
    return encoded;
}

// A negative `maxLen` gives width 0, and each length is clamped into [0, width]: a length of 5 at
// width 128 gives five 1s then 123 0s. Each row sits in a one-element vector, giving a
// [text][1][width] shape.
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<int64_t>& lengths,
                                                                               int maxLen) {
    std::vector<std::vector<std::vector<float>>> rows;
    const int64_t width = std::max(maxLen, 0);
    for (int64_t length : lengths) {
        std::vector<float> row(static_cast<size_t>(width), 0.0f);
        std::fill_n(row.begin(), std::clamp<int64_t>(length, 0, width), 1.0f);
        rows.push_back({std::move(row)});
    }
    return rows;
}

}  // namespace sonalith
