/*
 * Turns model.mil text into tokens on demand. next() skips blanks and // comments while counting
 * lines, then picks a scanner by the first character: identifier, signed or unsigned number,
 * arrow, quoted string or single punctuation. Any other character fails with the source name and
 * line. Numbers are only checked for their shape and keep their spelling, while strings are
 * unescaped. tokenizeMil drains a stream into a vector, and quotedExcerpt and describe build the
 * bounded texts that lexer and parser errors quote.
 */
#include "Platform/ModelRuntime/Formats/MilLexer.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <cctype>

namespace sonalith::ml {
namespace {

bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// '@' may appear inside an identifier but cannot start one, since isIdentifierStart accepts only
// letters and '_'.
bool isIdentifierPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@'; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Spells a byte as two lowercase hex digits, so an unprintable character appears in the error text
// as "\x" plus those digits.
std::string hex(char c) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return {digits[u >> 4], digits[u & 15]};
}

}  // namespace

void MilTokenStream::fail(const std::string& problem) const {
    throw ModelError(ModelError::Kind::malformed, sourceName_ + ":" + std::to_string(line_) + ": " + problem);
}

// The newline that ends a // comment is left in place, so the next pass of the loop counts it in
// line_.
void MilTokenStream::skipSpaceAndComments() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '\n') {
            ++line_;
            ++pos_;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++pos_;
        } else if (c == '/' && peek(1) == '/') {
            while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        } else {
            return;
        }
    }
}

MilToken MilTokenStream::next() {
    skipSpaceAndComments();
    if (pos_ >= text_.size()) return {MilToken::Kind::end, "", line_};
    const char c = peek();
    if (isIdentifierStart(c)) {
        return {MilToken::Kind::identifier, std::string(takeWhile(isIdentifierPart)), line_};
    }
    // A sign starts a number only when a digit, a letter (for -inf or +nan) or a dot follows, so
    // "->" falls through to the arrow test below. An unsigned inf or nan is read as an identifier
    // instead, and ".5" counts as a number.
    if (isDigit(c) || ((c == '-' || c == '+') && (isDigit(peek(1)) || isIdentifierStart(peek(1)) || peek(1) == '.')) ||
        (c == '.' && isDigit(peek(1)))) {
        return number();
    }
    if (c == '-' && peek(1) == '>') {
        pos_ += 2;
        return {MilToken::Kind::arrow, "->", line_};
    }
    if (c == '"') return string();
    static constexpr std::string_view punctuation = "()[]{}<>,=;?";
    if (punctuation.find(c) != std::string_view::npos) {
        ++pos_;
        return {MilToken::Kind::punctuation, std::string(1, c), line_};
    }
    fail(std::string("unexpected character '") +
         (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "\\x" + hex(c)) + "'");
}

template <typename Predicate>
std::string_view MilTokenStream::takeWhile(Predicate predicate) {
    const size_t start = pos_;
    while (pos_ < text_.size() && predicate(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
}

MilToken MilTokenStream::number() {
    const size_t start = pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    // After a sign, a word must be exactly inf or nan; "-x" or "-infinity" fails here.
    if (isIdentifierStart(peek())) {
        const std::string_view word = takeWhile(isIdentifierPart);
        if (word != "inf" && word != "nan") fail("expected a number after the sign, found " + quotedExcerpt(word));
    } else if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
        pos_ += 2;
        takeWhile(isHexDigit);
        if (peek() == '.') {
            ++pos_;
            takeWhile(isHexDigit);
        }
        if (peek() == 'p' || peek() == 'P') exponent();
    } else {
        takeWhile(isDigit);
        if (peek() == '.') {
            ++pos_;
            takeWhile(isDigit);
        }
        if (peek() == 'e' || peek() == 'E') exponent();
    }
    // A letter, digit, '_' or '@' right after the number makes the whole spelling malformed. The
    // excerpt takes one byte more to show the offender, e.g. "12ab" reports "12a".
    if (isIdentifierPart(peek())) fail("malformed number " + quotedExcerpt(text_.substr(start, pos_ - start + 1)));
    return {MilToken::Kind::number, std::string(text_.substr(start, pos_ - start)), line_};
}

void MilTokenStream::exponent() {
    ++pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    // At least one digit must follow the exponent letter and its optional sign, so "1e" and "1e+"
    // fail.
    if (!isDigit(peek())) fail("malformed number exponent");
    takeWhile(isDigit);
}

MilToken MilTokenStream::string() {
    const int startLine = line_;
    ++pos_;
    std::string value;
    while (true) {
        if (pos_ >= text_.size()) {
            // The error names the line where the string opened, not the last line the scan
            // reached.
            line_ = startLine;
            fail("unterminated string");
        }
        const char c = text_[pos_++];
        if (c == '"') break;
        if (c == '\n') ++line_;
        // Only \n, \t and \r are translated; any other escaped character, such as a quote or a
        // backslash, is kept as itself. A backslash as the very last byte is kept as-is and the
        // next pass reports the string as unterminated.
        if (c == '\\' && pos_ < text_.size()) {
            const char escaped = text_[pos_++];
            switch (escaped) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += escaped; break;
            }
            continue;
        }
        value += c;
    }
    return {MilToken::Kind::string, std::move(value), startLine};
}

std::vector<MilToken> tokenizeMil(std::string_view text, const std::string& sourceName) {
    MilTokenStream stream(text, sourceName);
    std::vector<MilToken> tokens;
    do {
        tokens.push_back(stream.next());
    } while (tokens.back().kind != MilToken::Kind::end);
    return tokens;
}

std::string quotedExcerpt(std::string_view text) {
    // A damaged program can hold one token of megabytes; the message needs only its start.
    constexpr size_t kExcerptBytes = 64;
    // Long tokens are cut by printableText to 64 bytes, and their full size follows, e.g. a
    // 100000-byte token ends with " (100000 bytes)".
    return "\"" + printableText(text, kExcerptBytes) + "\"" +
           (text.size() > kExcerptBytes ? " (" + std::to_string(text.size()) + " bytes)" : "");
}

std::string describe(const MilToken& token) {
    switch (token.kind) {
    case MilToken::Kind::end: return "end of file";
    case MilToken::Kind::string: return "string " + quotedExcerpt(token.text);
    default: return quotedExcerpt(token.text);
    }
}

}  // namespace sonalith::ml
