/*
 * Builds a map from the NFC form of each piece text to its id, then segments text by dynamic
 * programming over Unicode scalar positions. `encode` adds the word-start markers and calls
 * `viterbiDecode`, which, from each reachable position, tries every piece length up to the longest
 * piece through `lookup` and keeps the best total score per end position with a back pointer. When
 * the end is unreachable, `fallbackEncode` keeps only the single-scalar pieces.
 */
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {

namespace {

// Text made of these scalars is its own NFC form, so the map lookup can skip ICU; the marker
// sits in nearly every candidate of the search.
bool isPlainlyComposed(const std::u32string& scalars, size_t start, size_t length) {
    for (size_t i = start; i < start + length; ++i) {
        if (scalars[i] >= 0x300 && scalars[i] != TextRules::wordStartScalar) return false;
    }
    return true;
}

std::string utf8Of(const std::u32string& scalars, size_t start, size_t length) {
    std::string text;
    // Most scalars take at most three UTF-8 bytes; longer ones just grow the string.
    text.reserve(length * 3);
    for (size_t i = start; i < start + length; ++i) TextRules::appendScalar(text, scalars[i]);
    return text;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    pieceToId_.reserve(pieces_.size());
    for (size_t id = 0; id < pieces_.size(); ++id) {
        // Two pieces with the same NFC text leave the later id in the map.
        pieceToId_[canonicalKey(pieces_[id].piece)] = static_cast<int64_t>(id);
        // Measured in scalars, the same unit as the search positions.
        maxPieceLength_ = std::max(maxPieceLength_, unicodeScalars(pieces_[id].piece).size());
    }
}

int64_t SentencePieceTokenizer::pieceId(std::string_view text) const {
    const auto found = pieceToId_.find(canonicalKey(text));
    return found == pieceToId_.end() ? -1 : found->second;
}

int64_t SentencePieceTokenizer::lookup(const std::u32string& scalars, size_t start, size_t length) const {
    const std::string text = utf8Of(scalars, start, length);
    const auto found = pieceToId_.find(isPlainlyComposed(scalars, start, length) ? text : canonicalKey(text));
    return found == pieceToId_.end() ? -1 : found->second;
}

std::vector<int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    // An empty text gives no ids, not even the marker's.
    if (text.empty()) return {};
    return viterbiDecode(std::string(TextRules::wordStartMark) + TextRules::markingWordStarts(text));
}

std::vector<int64_t> SentencePieceTokenizer::viterbiDecode(std::string_view text) const {
    const std::u32string scalars = unicodeScalars(text);
    const size_t n = scalars.size();
    if (n == 0) return {};
    struct Back {
        int64_t id = 0;
        size_t start = 0;
    };
    // best[i] is the top score of a segmentation of the first i scalars; minus infinity marks a
    // position no segmentation reaches.
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<Back> back(n + 1);
    best[0] = 0.0f;
    for (size_t c = 0; c < n; ++c) {
        // A NaN score would make every later comparison false, so such a position is treated as
        // unreachable.
        if (best[c] == -std::numeric_limits<float>::infinity() || std::isnan(best[c])) continue;
        // Never past the end; with no pieces, the bound is 0 and nothing is tried.
        const size_t longest = std::min(n - c, maxPieceLength_);
        for (size_t length = 1; length <= longest; ++length) {
            const int64_t id = lookup(scalars, c, length);
            if (id < 0) continue;
            const float total = pieces_[static_cast<size_t>(id)].score + best[c];
            // Strict `<` keeps the first candidate found on a tie, which is the one from the
            // earliest start: with "ab" scoring -1 and "a" and "b" -0.5 each, "ab" sets -1 first
            // and "a"+"b" ties at -1, so "ab" stays.
            if (best[c + length] < total) {
                best[c + length] = total;
                back[c + length] = {id, c};
            }
        }
    }
    // Minus infinity here means no piece sequence covers the whole text.
    if (!std::isfinite(best[n])) return fallbackEncode(scalars);
    std::vector<int64_t> ids;
    // Each back pointer starts before its position, so the walk reaches 0 and stops.
    for (size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int64_t> SentencePieceTokenizer::fallbackEncode(const std::u32string& scalars) const {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < scalars.size(); ++i) {
        // A scalar with no single-scalar piece is dropped.
        if (const int64_t id = lookup(scalars, i, 1); id >= 0) ids.push_back(id);
    }
    return ids;
}

}  // namespace sonalith
