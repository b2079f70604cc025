/*
 * Cuts text into chunks of at most `maxLen` grapheme clusters, level by level. Paragraphs split at
 * blank lines; sentences are packed greedily with a space, clauses at commas with ", ", and words
 * with a space. Any word still too long is cut into fixed-size pieces. Each level hands a piece it
 * cannot fit to the next level down through `pack`'s split callback, and every level appends to
 * the caller's `chunks` in text order. Pieces are trimmed, empty ones are dropped, and each public
 * entry point refuses a limit below 1.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"
#include "Sonalith/TTS/Shared/TextPattern.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <array>

namespace sonalith::Supertonic3TextChunker {

namespace {

const std::array<std::string_view, 21> kAbbreviations = {
    "Dr.", "Mr.", "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.",  "St.",  "Ave.", "Rd.",  "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.",  "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

const TextPattern& paragraphBreak() {
    static const TextPattern pattern("\\n" + std::string(TextPattern::icuWhitespace) + "*\\n");
    return pattern;
}

// A Latin mark ends a sentence only before whitespace; the full-width marks of Chinese and
// Japanese text end one where they stand, since such text puts no space after them.
const TextPattern& sentenceEnd() {
    static const TextPattern pattern("([.!?](?=" + std::string(TextPattern::icuWhitespace) +
                                     ")|[\\x{3002}\\x{FF01}\\x{FF1F}])" + std::string(TextPattern::icuWhitespace) + "*");
    return pattern;
}

// Full-width marks after which a text goes on without a space: 。！？、，
constexpr std::array<std::string_view, 5> kFullWidthMarks = {"\u3002", "\uFF01", "\uFF1F", "\u3001", "\uFF0C"};
constexpr std::array<std::string_view, 2> kFullWidthClauseMarks = {"\u3001", "\uFF0C"};

bool endsWithFullWidthMark(std::string_view text) {
    for (std::string_view mark : kFullWidthMarks) {
        if (text.ends_with(mark)) return true;
    }
    return false;
}

std::string trimmed(std::string_view text) { return std::string(TextRules::trimmedWhiteSpace(text)); }

// Length is counted in grapheme clusters, so a multi-byte letter or an emoji sequence counts as
// one.
int64_t count(std::string_view text) { return static_cast<int64_t>(graphemeClusterCount(text)); }

bool endsWithAbbreviation(std::string_view text) {
    for (std::string_view abbreviation : kAbbreviations) {
        if (text.ends_with(abbreviation)) return true;
    }
    return false;
}

// Greedy packing shared by sentences and comma pieces: pieces join with `separator` while the
// joined text stays within `maxLen`; a piece too long by itself goes to `split`.
template <typename Split>
void pack(const std::vector<std::string>& pieces, int maxLen, std::string_view separator,
          std::vector<std::string>& chunks, Split split) {
    std::string current;
    for (const std::string& raw : pieces) {
        const std::string piece = trimmed(raw);
        if (piece.empty()) continue;
        if (count(piece) > maxLen) {
            // Text gathered so far is flushed first, so the split pieces follow it in order.
            if (const std::string rest = trimmed(current); !rest.empty()) chunks.push_back(rest);
            split(piece);
            current.clear();
            continue;
        }
        // There is no separator after a full-width mark, so "你好。" and "再见" join as "你好。再见", while
        // Latin sentences get a space.
        const std::string_view joiner = endsWithFullWidthMark(current) ? std::string_view() : separator;
        // The joiner's byte size stands in for its length, which matches for the ASCII separators
        // used here. With maxLen 10, "Hi there." (9) and "Ok." (3) need 9 + 3 + 1 = 13, so the
        // first is flushed.
        if (!current.empty() && count(current) + count(piece) + static_cast<int64_t>(joiner.size()) > maxLen) {
            chunks.push_back(current);
            current.clear();
        }
        current = current.empty() ? piece : current + std::string(joiner) + piece;
    }
    if (const std::string rest = trimmed(current); !rest.empty()) chunks.push_back(rest);
}

// The text split at every ",", which is dropped (the pieces are joined again with ", "), and
// after every full-width clause mark, which stays with its piece.
std::vector<std::string> splitClauses(std::string_view text) {
    // Starts with one empty piece so characters before any comma have somewhere to go; a trailing
    // comma leaves an empty last piece, which `pack` skips. For example, "a,b、c" gives "a", "b、"
    // and "c".
    std::vector<std::string> pieces(1);
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t offset) {
        const std::string_view character = text.substr(offset, scalar.length);
        // Only the ASCII comma is dropped; the full-width comma is a clause mark and stays.
        if (character == ",") {
            pieces.emplace_back();
            return;
        }
        pieces.back().append(character);
        for (std::string_view mark : kFullWidthClauseMarks) {
            if (character == mark) pieces.emplace_back();
        }
    });
    return pieces;
}

// Appends the pieces of an over-long word, `maxLen` characters each, and returns the rest.
std::string_view cutLongWord(std::string_view word, int maxLen, std::vector<std::string>& chunks) {
    // Each pass removes at least one cluster because maxLen is at least 1. With maxLen 4,
    // "abcdefghij" gives "abcd" and "efgh" and returns "ij".
    while (count(word) > maxLen) {
        const std::string_view piece = graphemeClusterPrefix(word, static_cast<size_t>(maxLen));
        chunks.emplace_back(piece);
        word.remove_prefix(piece.size());
    }
    return word;
}

// A word longer than the limit is cut into pieces of `maxLen` characters, which never ends
// for a limit below 1.
void requireUsableLimit(int maxLen) {
    if (maxLen < 1) {
        throw Supertonic3Error::invalidArgument("maxLen", "a chunk must hold at least 1 character",
                                                std::to_string(maxLen));
    }
}

}  // namespace

std::vector<std::string> chunk(std::string_view text, int maxLen) {
    requireUsableLimit(maxLen);
    const std::string whole = trimmed(text);
    std::vector<std::string> chunks;
    if (whole.empty()) return chunks;
    // Paragraphs are never joined: each one that fits becomes its own chunk, even if a neighbour
    // would fit with it.
    for (const std::string& raw : splitParagraphs(whole)) {
        const std::string paragraph = trimmed(raw);
        if (paragraph.empty()) continue;
        if (count(paragraph) > maxLen) {
            packSentences(paragraph, maxLen, chunks);
        } else {
            chunks.push_back(paragraph);
        }
    }
    return chunks;
}

std::vector<std::string> splitParagraphs(std::string_view text) {
    std::vector<std::string> paragraphs;
    size_t start = 0;
    for (const TextPattern::Match& match : paragraphBreak().findAll(text)) {
        // Match offsets are byte positions into `text`; the break itself is dropped.
        paragraphs.emplace_back(text.substr(start, match.whole.begin - start));
        start = match.whole.end;
    }
    // No break found means one paragraph; a break at the very end adds no empty trailing piece.
    if (paragraphs.empty()) return {std::string(text)};
    if (start < text.size()) paragraphs.emplace_back(text.substr(start));
    return paragraphs;
}

std::vector<std::string> splitSentences(std::string_view text) {
    std::vector<std::string> sentences;
    size_t start = 0;
    for (const TextPattern::Match& match : sentenceEnd().findAll(text)) {
        // Group 0 is the mark alone, while `whole` also spans the whitespace after it, so
        // sentences keep trailing spaces until `pack` trims them.
        const std::string_view mark = text.substr(match.groups[0].begin, match.groups[0].end - match.groups[0].begin);
        const std::string before =
            std::string(TextRules::trimmedSpacesAndTabs(text.substr(start, match.whole.begin - start))) +
            std::string(mark);
        // On an abbreviation `start` stays put, so the next sentence runs from the same place: in
        // "Dr. Smith left. Bye" the first cut is after "left. ".
        if (endsWithAbbreviation(before)) continue;
        sentences.emplace_back(text.substr(start, match.whole.end - start));
        start = match.whole.end;
    }
    if (sentences.empty()) return {std::string(text)};
    if (start < text.size()) sentences.emplace_back(text.substr(start));
    return sentences;
}

void packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    requireUsableLimit(maxLen);
    pack(splitSentences(text), maxLen, " ", chunks,
         [&](const std::string& sentence) { packCommas(sentence, maxLen, chunks); });
}

void packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    requireUsableLimit(maxLen);
    pack(splitClauses(text), maxLen, ", ", chunks, [&](const std::string& piece) { packWords(piece, maxLen, chunks); });
}

void packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
    requireUsableLimit(maxLen);
    // Any run of whitespace separates words and is collapsed, so chunks rejoin words with single
    // spaces.
    std::vector<std::string> words(1);
    TextRules::forEachScalar(text, [&](const TextRules::Scalar& scalar, size_t offset) {
        if (TextRules::isWhiteSpace(scalar.value)) {
            if (!words.back().empty()) words.emplace_back();
        } else {
            words.back().append(text.substr(offset, scalar.length));
        }
    });
    std::string current;
    for (const std::string& whole : words) {
        if (whole.empty()) continue;
        std::string_view word = whole;
        if (count(word) > maxLen) {
            // The current line is flushed before the cut pieces so order is kept; a leftover of at
            // most the limit goes on packing with the next words.
            if (!current.empty()) chunks.push_back(current);
            current.clear();
            word = cutLongWord(word, maxLen, chunks);
            if (word.empty()) continue;
        }
        if (!current.empty() && count(current) + count(word) + 1 > maxLen) {
            chunks.push_back(current);
            current.clear();
        }
        current = current.empty() ? std::string(word) : current + " " + std::string(word);
    }
    if (const std::string rest = trimmed(current); !rest.empty()) chunks.push_back(rest);
}

}  // namespace sonalith::Supertonic3TextChunker
