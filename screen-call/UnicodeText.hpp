#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace kest {

// Character counts of the picker are counts of user-perceived characters (extended grapheme
// clusters) of UTF-8 text. Malformed UTF-8 is read with U+FFFD in place of the bad bytes.

// Whether the bytes are well-formed UTF-8.
bool isWellFormedUtf8(const std::string& text);

// The byte offsets at which characters start, followed by the text's size.
std::vector<std::size_t> characterBoundaries(const std::string& text);

// Whether `byteOffset` lies between two characters (or at either end).
bool isCharacterBoundary(const std::string& text, std::size_t byteOffset);

// The first or last `count` characters (the whole text when it is shorter).
std::string firstCharacters(const std::string& text, std::size_t count);
std::string lastCharacters(const std::string& text, std::size_t count);

// Drops white space and line breaks from both ends.
std::string trimWhitespace(const std::string& text);

// Drops white space, line breaks and punctuation (the Unicode P categories) from both ends.
std::string trimWhitespaceAndPunctuation(const std::string& text);

// A regular expression in ICU syntax, searched anywhere in a text. Safe to share between
// threads: every search makes its own matcher.
class TextPattern {
public:
    // Throws ScreenCallError (invalidPattern) when the pattern does not compile.
    explicit TextPattern(const std::string& pattern);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    bool isFound(const std::string& text) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace kest
