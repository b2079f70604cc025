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

// Reads the text one token at a time, so that a program costs memory for what it declares,
// not for every token of its text. `next()` throws ModelError(malformed)
// "<sourceName>:<line>: <problem>" for a character outside the grammar or an unterminated
// string; after the end it keeps returning the end token. The text must outlive the stream.
class MilTokenStream {
public:
    MilTokenStream(std::string_view text, const std::string& sourceName) : text_(text), sourceName_(sourceName) {}
    MilToken next();

private:
    [[noreturn]] void fail(const std::string& problem) const;
    char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    void skipSpaceAndComments();
    template <typename Predicate>
    std::string_view takeWhile(Predicate predicate);
    MilToken number();
    void exponent();
    MilToken string();

    std::string_view text_;
    std::string sourceName_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Splits the whole text into tokens (the end token last); errors as for MilTokenStream.
std::vector<MilToken> tokenizeMil(std::string_view text, const std::string& sourceName);

std::string describe(const MilToken& token);  // for error texts: "\"{\"", "end of file"
// `text` in quotes for an error text, cut to its first bytes with its length after a long one.
std::string quotedExcerpt(std::string_view text);

}  // namespace sonalith::ml
