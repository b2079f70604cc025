#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith::ml {

// Tokens of the `model.mil` text. Numbers keep their spelling (decimal, C99 hex floats,
// inf/nan with an optional sign) so that each is converted once its declared type is known.
struct MilToken {
    enum class Kind { identifier, number, string, punctuation, arrow, end };
    Kind kind = Kind::end;
    std::string text;  // identifier, number spelling, string contents, or the punctuation character
    int line = 1;

    bool is(char symbol) const { return kind == Kind::punctuation && text.size() == 1 && text[0] == symbol; }
    bool isWord(std::string_view word) const { return kind == Kind::identifier && text == word; }
};

// Splits the text into tokens. Throws ModelError(malformed) "<sourceName>:<line>: <problem>"
// for a character outside the grammar or an unterminated string.
std::vector<MilToken> tokenizeMil(std::string_view text, const std::string& sourceName);

std::string describe(const MilToken& token);  // for error texts: "\"{\"", "end of file"

}  // namespace sonalith::ml
