#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>
#include <functional>

#include "Sonalith/Shared/SearchWork.hpp"
#include "Sonalith/Shared/UnicodeRegex.hpp"

namespace sonalith {
namespace {

using Options = UnicodeRegex::Options;

// An element is `<name\s+([^>]+)>([^<]*)</name>` (names in any case). Searched for as that one
// pattern, start tags left open ("<phoneme a<phoneme a...") send the search from every "<" to
// the next ">" or to the end of the text, which grows with the square of the text. So the heads
// ("<name" and its whitespace) and the end tags are each found in one pass; between a head and
// its end tag the only brackets are the ">" closing the start tag and the "<" opening the end
// tag, found from positions that only move forward. The matches are those of the one pattern,
// found left to right without overlap.
struct ElementPatterns {
    UnicodeRegex head;
    UnicodeRegex endTag;
};

ElementPatterns elementPatterns(std::string_view name) {
    return {UnicodeRegex("<" + std::string(name) + "\\s+", Options::caseInsensitive),
            UnicodeRegex("</" + std::string(name) + ">", Options::caseInsensitive)};
}

const ElementPatterns& phonemePatterns() {
    static const ElementPatterns patterns = elementPatterns("phoneme");
    return patterns;
}

const ElementPatterns& subPatterns() {
    static const ElementPatterns patterns = elementPatterns("sub");
    return patterns;
}

const ElementPatterns& sayAsPatterns() {
    static const ElementPatterns patterns = elementPatterns("say-as");
    return patterns;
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

// The first `byte` at or after a position, for positions that never move back: each byte of the
// text is looked at once over all the calls.
class ForwardFind {
public:
    ForwardFind(std::string_view text, char byte) : text_(text), byte_(byte) {}

    size_t from(size_t position) {
        if (!hasSearched_ || (found_ != std::string_view::npos && found_ < position)) {
            found_ = text_.find(byte_, position);
            const size_t scannedEnd = found_ == std::string_view::npos ? text_.size() : found_ + 1;
            countBytesScanned(scannedEnd - std::min(position, scannedEnd));
            hasSearched_ = true;
        }
        return found_;
    }

private:
    std::string_view text_;
    char byte_;
    bool hasSearched_ = false;
    size_t found_ = std::string_view::npos;
};

// Where the parts of one element lie, as byte offsets of the text.
struct ElementSpan {
    size_t attributesBegin = 0;
    size_t attributesEnd = 0;  // the start tag's ">"
    size_t contentEnd = 0;     // the end tag's "<"
};

// "\s+([^>]+)>": the attributes run from the end of the whitespace to the next ">". A ">" right
// after the whitespace would leave the pattern only the run's last character as attributes,
// which names no attribute, so no element is recognised there (and the range it would take
// holds no other start tag). A "<" or ">" byte is always that character in UTF-8, so bytes are
// searched.
std::optional<ElementSpan> startTagSpan(std::string_view text, const UnicodeRegex::Match& head, ForwardFind& nextClose) {
    const size_t afterSpace = head.groups[0].byteEnd;
    if (afterSpace == text.size() || text[afterSpace] == '>') return std::nullopt;
    const size_t close = nextClose.from(afterSpace);
    if (close == std::string_view::npos) return std::nullopt;
    return ElementSpan{afterSpace, close, 0};
}

// The elements of one kind, left to right without overlap, as the one pattern would find them.
void enumerateElements(const ElementPatterns& patterns, std::string_view text, const CreateTagType& createTagType,
                       std::vector<SSMLParsedTag>& tags) {
    const std::vector<UnicodeRegex::Match> heads = patterns.head.findAll(text);
    if (heads.empty()) return;
    const std::vector<UnicodeRegex::Match> endTags = patterns.endTag.findAll(text);
    ForwardFind nextClose(text, '>');
    ForwardFind nextOpen(text, '<');
    size_t endTag = 0;
    size_t searchFrom = 0;
    for (const UnicodeRegex::Match& head : heads) {
        const size_t begin = head.groups[0].byteBegin;
        if (begin < searchFrom) continue;
        std::optional<ElementSpan> span = startTagSpan(text, head, nextClose);
        if (!span) continue;
        span->contentEnd = nextOpen.from(span->attributesEnd + 1);
        if (span->contentEnd == std::string_view::npos) continue;
        while (endTag < endTags.size() && endTags[endTag].groups[0].byteBegin < span->contentEnd) ++endTag;
        if (endTag == endTags.size() || endTags[endTag].groups[0].byteBegin != span->contentEnd) continue;
        const size_t end = endTags[endTag].groups[0].byteEnd;
        searchFrom = end;
        const std::string attributes(text.substr(span->attributesBegin, span->attributesEnd - span->attributesBegin));
        const std::string content(text.substr(span->attributesEnd + 1, span->contentEnd - span->attributesEnd - 1));
        std::optional<SSMLParsedTag::TagType> type = createTagType(attributes, content);
        if (type) tags.push_back(SSMLParsedTag{std::move(*type), begin, end});
    }
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    enumerateElements(phonemePatterns(), text, phonemeTag, tags);
    enumerateElements(subPatterns(), text, subTag, tags);
    enumerateElements(sayAsPatterns(), text, sayAsTag, tags);
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.rangeBegin > b.rangeBegin; });
    return tags;
}

}  // namespace sonalith
