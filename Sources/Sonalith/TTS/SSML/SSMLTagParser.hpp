#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonalith {

// One recognised SSML element: phoneme, sub or say-as, and the byte range of the UTF-8 text it
// occupies, from its "<" to the ">" of its end tag (half-open).
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the attribute is absent
        std::string ph;
        std::string content;
    };
    struct Sub {
        std::string alias;
        std::string content;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    size_t rangeBegin = 0;
    size_t rangeEnd = 0;
};

// Finds the phoneme, sub and say-as elements of a text (tag and attribute names in any case).
// An element's content cannot hold "<", so an element that holds another does not match (the
// inner one still does). Attribute values sit in single or double quotes and are taken as
// written; an element without its required attribute (ph, alias, interpret-as) is not
// recognised. Stateless; safe from any thread.
namespace SSMLTagParser {

// The elements ordered by the start of their range, the last first.
std::vector<SSMLParsedTag> parse(std::string_view text);

}  // namespace SSMLTagParser
}  // namespace sonalith
