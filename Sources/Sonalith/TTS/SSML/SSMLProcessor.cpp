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

// The words closed so far in a walk over user-perceived characters: a word counts once a
// character that is not part of a word follows it.
struct WordCounter {
    int64_t closedWords = 0;
    bool isInWord = false;

    void read(const std::string& character) {
        if (isWordCharacter(character)) {
            isInWord = true;
        } else if (isInWord) {
            ++closedWords;
            isInWord = false;
        }
    }
};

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

// A phoneme element's override, with where its content starts in the processed text.
struct PendingOverride {
    size_t begin = 0;
    TtsPhoneticOverride override;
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

// Each override's word index is the number of words of the processed text cut at its start, a
// word running up to the start not counted. One walk over the text answers them all (`pending`
// is in text order). A start inside a user-perceived character (content beginning with a
// combining mark) reads the part of that character before it, as the cut text would.
void assignWordIndexes(const std::string& text, std::vector<PendingOverride>& pending) {
    WordCounter counter;
    size_t next = 0;
    size_t offset = 0;
    for (const std::string& character : graphemeClusters(text)) {
        const size_t end = offset + character.size();
        for (; next < pending.size() && pending[next].begin < end; ++next) {
            WordCounter cut = counter;
            if (pending[next].begin > offset) cut.read(text.substr(offset, pending[next].begin - offset));
            pending[next].override.wordIndex = cut.closedWords;
        }
        counter.read(character);
        offset = end;
    }
    for (; next < pending.size(); ++next) pending[next].override.wordIndex = counter.closedWords;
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
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    std::string processed;
    processed.reserve(text.size());
    std::vector<PendingOverride> pending;
    size_t copied = 0;
    // The parser lists elements last first; they never overlap, so the text is rebuilt front to back.
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        processed.append(text.substr(copied, tag->rangeBegin - copied));
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag->type)) {
            pending.push_back(PendingOverride{processed.size(), makeOverride(*phoneme)});
        }
        processed += replacementText(tag->type);
        copied = tag->rangeEnd;
    }
    processed.append(text.substr(copied));
    assignWordIndexes(processed, pending);
    std::vector<TtsPhoneticOverride> overrides;
    // Overrides sharing a word index keep the order they have always had: the later element first.
    for (auto entry = pending.rbegin(); entry != pending.rend(); ++entry) overrides.push_back(std::move(entry->override));
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return SSMLProcessingResult{std::move(processed), std::move(overrides)};
}

}  // namespace sonalith
