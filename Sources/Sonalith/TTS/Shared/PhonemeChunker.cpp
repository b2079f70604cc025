/*
 * Splits text into grapheme clusters and cuts it window by window, at most limit clusters each.
 * Each cut falls after the last white space or boundary mark in the window, or at the window's end
 * when there is none. Every piece is trimmed and pieces that are only white space are dropped.
 * White space after a cut is skipped before the next window. Lengths are counted in clusters, not
 * bytes.
 */
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"

#include <algorithm>

#include "Sonalith/Shared/TextUnicode.hpp"

namespace sonalith {
namespace {

using Characters = std::vector<std::string>;

// A cluster is classified by its first scalar only; an empty cluster has none and is not white
// space.
bool isWhiteSpace(const std::string& character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    return scalar && TextRules::isWhiteSpace(*scalar);
}

// Compared as canonical keys, so a composed and a decomposed spelling of the same mark both match.
bool isBoundary(const std::string& character, const std::unordered_set<std::string>& boundaryPunctuation) {
    return boundaryPunctuation.contains(canonicalKey(character));
}

// A piece that trims to nothing is dropped, so there can be fewer pieces than windows.
void appendChunk(const Characters& characters, size_t begin, size_t end, std::vector<std::string>& chunks) {
    std::string piece;
    for (size_t index = begin; index < end; ++index) piece += characters[index];
    const std::string_view trimmed = TextRules::trimmedWhiteSpace(piece);
    if (!trimmed.empty()) chunks.emplace_back(trimmed);
}

size_t skipWhiteSpace(const Characters& characters, size_t position) {
    while (position < characters.size() && isWhiteSpace(characters[position])) ++position;
    return position;
}

// The cut after the last white space or boundary mark of the window, never after its first
// character; a hard cut at the window's end when there is none.
size_t findCut(const Characters& characters, size_t start, size_t maxLength,
               const std::unordered_set<std::string>& boundaryPunctuation) {
    // The scan stops before start, so a cut point at the window's first character is ignored.
    // Example: limit 5, "ab cdef" from 0 checks 'd', 'c', then the space at 2 and cuts at 3,
    // giving "ab". With limit 1 the loop does not run and the cut is start + 1, so each step
    // always moves forward.
    for (size_t position = start + maxLength - 1; position > start; --position) {
        if (isWhiteSpace(characters[position]) || isBoundary(characters[position], boundaryPunctuation)) {
            return position + 1;
        }
    }
    return start + maxLength;
}

}  // namespace

const std::unordered_set<std::string>& PhonemeChunker::defaultBoundaryPunctuation() {
    static const std::unordered_set<std::string> marks{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return marks;
}

std::vector<std::string> PhonemeChunker::chunk(std::string_view text, long maxLength,
                                               const std::unordered_set<std::string>& boundaryPunctuation) {
    const Characters characters = graphemeClusters(text);
    const size_t count = characters.size();
    // A maxLength of zero or below is clamped to 1, so a window always holds at least one cluster.
    const size_t limit = static_cast<size_t>(std::max(maxLength, 1L));
    std::vector<std::string> chunks;
    if (count == 0) return chunks;
    // Text that fits needs no search: at most one trimmed piece, or none if it is all white space.
    if (count <= limit) {
        appendChunk(characters, 0, count, chunks);
        return chunks;
    }
    size_t start = skipWhiteSpace(characters, 0);
    // skipWhiteSpace never passes count, so count - start cannot wrap; the loop ends once the rest
    // fits in one piece.
    while (count - start > limit) {
        const size_t cut = findCut(characters, start, limit, boundaryPunctuation);
        appendChunk(characters, start, cut, chunks);
        start = skipWhiteSpace(characters, cut);
    }
    if (start < count) appendChunk(characters, start, count, chunks);
    return chunks;
}

}  // namespace sonalith
