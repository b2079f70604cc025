#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>
#include <functional>

#include "Sonalith/Shared/UnicodeRegex.hpp"

namespace sonalith {
namespace {

using Options = UnicodeRegex::Options;

const UnicodeRegex& phonemePattern() {
    static const UnicodeRegex pattern("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", Options::caseInsensitive);
    return pattern;
}

const UnicodeRegex& subPattern() {
    static const UnicodeRegex pattern("<sub\\s+([^>]+)>([^<]*)</sub>", Options::caseInsensitive);
    return pattern;
}

const UnicodeRegex& sayAsPattern() {
    static const UnicodeRegex pattern("<say-as\\s+([^>]+)>([^<]*)</say-as>", Options::caseInsensitive);
    return pattern;
}

// "\b" name "\s*=\s*" then a value in single or double quotes (the two need not agree).
std::string attributePattern(std::string_view name) {
    return "\\b" + std::string(name) + "\\s*=\\s*[\"']([^\"']*)[\"']";
}

enum class Attribute { ph, alphabet, alias, interpretAs, format };

const UnicodeRegex& attributeRegex(Attribute name) {
    static const UnicodeRegex ph(attributePattern("ph"), Options::caseInsensitive);
    static const UnicodeRegex alphabet(attributePattern("alphabet"), Options::caseInsensitive);
    static const UnicodeRegex alias(attributePattern("alias"), Options::caseInsensitive);
    static const UnicodeRegex interpretAs(attributePattern("interpret-as"), Options::caseInsensitive);
    static const UnicodeRegex format(attributePattern("format"), Options::caseInsensitive);
    switch (name) {
        case Attribute::ph: return ph;
        case Attribute::alphabet: return alphabet;
        case Attribute::alias: return alias;
        case Attribute::interpretAs: return interpretAs;
        case Attribute::format: return format;
    }
    return ph;
}

// The value of the first match of the attribute in the start tag's attribute text.
std::optional<std::string> attribute(Attribute name, std::string_view attributes) {
    const std::optional<UnicodeRegex::Match> match = attributeRegex(name).firstMatch(attributes);
    if (!match) return std::nullopt;
    return match->groups[1].text;
}

std::optional<SSMLParsedTag::TagType> phonemeTag(const std::string& attributes, const std::string& content) {
    std::optional<std::string> ph = attribute(Attribute::ph, attributes);
    if (!ph) return std::nullopt;
    return SSMLParsedTag::Phoneme{attribute(Attribute::alphabet, attributes).value_or("ipa"), std::move(*ph), content};
}

std::optional<SSMLParsedTag::TagType> subTag(const std::string& attributes, const std::string& content) {
    std::optional<std::string> alias = attribute(Attribute::alias, attributes);
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{std::move(*alias), content};
}

std::optional<SSMLParsedTag::TagType> sayAsTag(const std::string& attributes, const std::string& content) {
    std::optional<std::string> interpretAs = attribute(Attribute::interpretAs, attributes);
    if (!interpretAs) return std::nullopt;
    return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(Attribute::format, attributes), content};
}

using CreateTagType = std::function<std::optional<SSMLParsedTag::TagType>(const std::string&, const std::string&)>;

void enumerateMatches(const UnicodeRegex& pattern, std::string_view text, const CreateTagType& createTagType,
                      std::vector<SSMLParsedTag>& tags) {
    for (const UnicodeRegex::Match& match : pattern.findAll(text)) {
        std::optional<SSMLParsedTag::TagType> type = createTagType(match.groups[1].text, match.groups[2].text);
        if (!type) continue;
        tags.push_back(SSMLParsedTag{std::move(*type), match.groups[0].byteBegin, match.groups[0].byteEnd});
    }
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    enumerateMatches(phonemePattern(), text, phonemeTag, tags);
    enumerateMatches(subPattern(), text, subTag, tags);
    enumerateMatches(sayAsPattern(), text, sayAsTag, tags);
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.rangeBegin > b.rangeBegin; });
    return tags;
}

}  // namespace sonalith
