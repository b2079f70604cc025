#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/SSML/SSMLProcessor.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

namespace sonalith {
namespace {

bool isWordCharacter(const std::string& character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    if (scalar && (UnicodeProperty::isAlphabetic(*scalar) || UnicodeProperty::hasNumericType(*scalar))) return true;
    return phoneticApostropheCharacters().contains(character) || isEmoji(character);
}

// A word that runs up to `index` is not counted: the result is the index of a word starting there.
int64_t countWordsBeforeIndex(std::string_view text, size_t index) {
    int64_t count = 0;
    bool isInWord = false;
    for (const std::string& character : graphemeClusters(text.substr(0, index))) {
        if (isWordCharacter(character)) {
            isInWord = true;
        } else if (isInWord) {
            ++count;
            isInWord = false;
        }
    }
    return count;
}

std::vector<std::string> tokenizePhonemes(std::string_view ph) {
    const std::string_view trimmed = TextRules::trimmedSpacesAndTabs(ph);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < trimmed.size()) {
        const size_t end = std::min(trimmed.find(' ', start), trimmed.size());
        if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// A phoneme element's override, with where its content starts in the text as it was when the
// element was replaced (every element to its left still in markup form).
struct PendingOverride {
    size_t beginBeforeEarlierEdits = 0;
    TtsPhoneticOverride override;
};

struct Edit {
    size_t begin = 0;
    std::ptrdiff_t lengthChange = 0;
};

std::string replacementText(const SSMLParsedTag::TagType& type) {
    return std::visit(
        [](const auto& tag) -> std::string {
            using Tag = std::decay_t<decltype(tag)>;
            if constexpr (std::is_same_v<Tag, SSMLParsedTag::Sub>) return tag.alias;
            if constexpr (std::is_same_v<Tag, SSMLParsedTag::SayAs>) {
                return SayAsInterpreter::interpret(tag.content, tag.interpretAs, tag.format);
            }
            if constexpr (std::is_same_v<Tag, SSMLParsedTag::Phoneme>) return tag.content;
        },
        type);
}

TtsPhoneticOverride makeOverride(const SSMLParsedTag::Phoneme& phoneme) {
    return TtsPhoneticOverride{.wordIndex = 0,
                               .tokens = tokenizePhonemes(phoneme.ph),
                               .scalarTokens = unicodeScalarStrings(phoneme.ph),
                               .raw = phoneme.ph,
                               .word = std::string(TextRules::trimmedSpacesAndTabs(phoneme.content))};
}

// Elements are replaced from the last to the first, so elements to the left of a phoneme element
// are still markup when it is replaced. Its word index is counted afterwards, in the returned
// text, at its start shifted by the length changes of the elements to its left.
void assignWordIndexes(const std::string& text, const std::vector<Edit>& edits, std::vector<PendingOverride>& pending) {
    for (PendingOverride& entry : pending) {
        std::ptrdiff_t shift = 0;
        for (const Edit& edit : edits) {
            if (edit.begin < entry.beginBeforeEarlierEdits) shift += edit.lengthChange;
        }
        const auto begin = static_cast<size_t>(static_cast<std::ptrdiff_t>(entry.beginBeforeEarlierEdits) + shift);
        entry.override.wordIndex = countWordsBeforeIndex(text, begin);
    }
}

}  // namespace

const std::unordered_set<std::string>& phoneticApostropheCharacters() {
    static const std::unordered_set<std::string> characters{"'", "\u02BC", "\u201B", "\u2035", "\u2032"};
    return characters;
}

bool isEmoji(std::string_view character) {
    const std::u32string scalars = unicodeScalars(character);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t scalar) {
        return UnicodeProperty::isEmojiPresentation(scalar) || UnicodeProperty::isEmoji(scalar);
    });
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
    if (text.find('<') == std::string_view::npos) return SSMLProcessingResult{std::string(text), {}};
    std::string working(text);
    std::vector<Edit> edits;
    std::vector<PendingOverride> pending;
    for (const SSMLParsedTag& tag : SSMLTagParser::parse(text)) {
        const std::string replacement = replacementText(tag.type);
        const size_t length = tag.rangeEnd - tag.rangeBegin;
        working.replace(tag.rangeBegin, length, replacement);
        edits.push_back(Edit{tag.rangeBegin, static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(length)});
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            pending.push_back(PendingOverride{tag.rangeBegin, makeOverride(*phoneme)});
        }
    }
    assignWordIndexes(working, edits, pending);
    std::vector<TtsPhoneticOverride> overrides;
    for (PendingOverride& entry : pending) overrides.push_back(std::move(entry.override));
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return SSMLProcessingResult{std::move(working), std::move(overrides)};
}

}  // namespace sonalith
