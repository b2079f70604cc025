#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonalith {

// One phoneme element: which word of the processed text to say with which phonemes.
struct TtsPhoneticOverride {
    int64_t wordIndex = 0;                  // the number of words of the processed text before the element
    std::vector<std::string> tokens;        // the ph value trimmed, split at spaces (one token without spaces)
    std::vector<std::string> scalarTokens;  // the untrimmed ph value, one string per Unicode scalar
    std::string raw;                        // the untrimmed ph value
    std::string word;                       // the element's content, trimmed of spaces and tabs
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending word index
};

// Applies the SSML phoneme, sub and say-as elements of a text: a sub element becomes its alias, a
// say-as element the words `SayAsInterpreter` gives for it, a phoneme element its content plus
// an override. Any other markup stays exactly as written. Stateless; safe from any thread.
namespace SSMLProcessor {

SSMLProcessingResult process(std::string_view text);

}  // namespace SSMLProcessor

// Characters that belong to a word beside letters and numbers: U+0027, U+02BC, U+201B, U+2035
// and U+2032.
const std::unordered_set<std::string>& phoneticApostropheCharacters();

// Whether any scalar of the user-perceived character `character` has the Emoji or
// Emoji_Presentation property (the first covers "#", "*" and the ASCII digits too).
bool isEmoji(std::string_view character);

}  // namespace sonalith
