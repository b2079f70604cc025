#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// Unicode text operations on UTF-8 strings, done with ICU. An invalid UTF-8 sequence is read as
// U+FFFD; the clusters and prefixes returned keep the original bytes. Thread-safe.

// The user-perceived characters (extended grapheme clusters) of `text`, in order, each as UTF-8.
// "e" followed by U+0301 is one cluster, as is a flag of two regional indicators.
std::vector<std::string> graphemeClusters(std::string_view text);

// The number of user-perceived characters of `text`.
size_t graphemeClusterCount(std::string_view text);

// The longest prefix of `text` with at most `maxClusters` user-perceived characters; never cuts a
// character (or a UTF-8 sequence) in two.
std::string_view graphemeClusterPrefix(std::string_view text, size_t maxClusters);

// The canonical decomposition (NFD) of `text`: two texts are canonically equivalent exactly when
// their decompositions are equal.
std::string canonicalDecomposition(std::string_view text);

bool isCanonicallyEquivalent(std::string_view first, std::string_view second);

// The one normal form (NFC) under which texts are stored as map or set keys and looked up, so
// that canonically equivalent keys ("\u00e9" and "e\u0301") find each other.
std::string canonicalKey(std::string_view text);

// The Unicode scalars of `text` in order; an invalid UTF-8 sequence reads as U+FFFD.
std::u32string unicodeScalars(std::string_view text);

// The Unicode scalars of `text` in order, each as its own UTF-8 bytes (an invalid sequence
// keeps its bytes as one entry).
std::vector<std::string> unicodeScalarStrings(std::string_view text);

// The first scalar of `text`, or none for the empty text. Character properties below are asked
// of a character's first scalar.
std::optional<char32_t> firstScalar(std::string_view text);

// The scalar that ends just before byte `offset` of `text`, or none at the start.
std::optional<char32_t> scalarBefore(std::string_view text, size_t offset);

// Unicode character properties of one scalar.
namespace UnicodeProperty {
bool isAlphabetic(char32_t scalar);          // Alphabetic
bool hasNumericType(char32_t scalar);        // Numeric_Type is not None: "7", "\u00bd", "\u0663"
bool isEmoji(char32_t scalar);               // Emoji (also "#", "*" and the ASCII digits)
bool isEmojiPresentation(char32_t scalar);   // Emoji_Presentation
bool isLetter(char32_t scalar);              // general category L
bool isUppercase(char32_t scalar);           // Uppercase
bool isMark(char32_t scalar);                // general category M
bool isControlOrFormat(char32_t scalar);     // general categories Cc and Cf
bool isDecimalDigit(char32_t scalar);        // general category Nd
bool isSeparator(char32_t scalar);           // general category Z
bool isSpaceSeparator(char32_t scalar);      // general category Zs
bool isOpenPunctuation(char32_t scalar);     // general category Ps: "(", "[", "{" ...
}  // namespace UnicodeProperty

// ICU could not do its part, for example because its data is missing.
class TextUnicodeError : public SonalithError {
public:
    enum class Kind { icuFailure };

    // "Unicode " + operation + " failed: " + the ICU error name
    static TextUnicodeError icuFailure(std::string operation, std::string icuErrorName);

    Kind kind;
    std::string operation;
    std::string icuErrorName;

private:
    TextUnicodeError(Kind kind, std::string operation, std::string icuErrorName);
};

}  // namespace sonalith
