#pragma once

#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The Pocket TTS text tokenizer: a unigram SentencePiece model searched with Viterbi over its
// piece scores. A token id is a piece's position in the file. Nothing is normalised here beyond
// the word-boundary marker: case, punctuation and Unicode form stay as the text has them, and
// there is no byte fallback (a character no piece covers is dropped).
//
// Immutable once built; share it freely between threads.
class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError for a malformed file.
    explicit SentencePieceTokenizer(std::span<const uint8_t> modelData);

    // Every space becomes "▁" (U+2581), one "▁" goes in front, and the best-scoring
    // segmentation of the result is returned; when none reaches the end, the single-scalar
    // pieces of the text in order. Never fails; an empty text gives no ids.
    std::vector<int64_t> encode(std::string_view text) const;

    // The search itself, over text that already carries its markers.
    std::vector<int64_t> viterbiDecode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // The id of the piece with this text (compared under canonical equivalence); -1 when none.
    int64_t pieceId(std::string_view text) const;
    // The longest piece, in Unicode scalars; 0 without pieces.
    size_t maxPieceLength() const { return maxPieceLength_; }

private:
    int64_t lookup(const std::u32string& scalars, size_t start, size_t length) const;
    std::vector<int64_t> fallbackEncode(const std::u32string& scalars) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int64_t> pieceToId_;  // keyed by the NFC form of the text
    size_t maxPieceLength_ = 0;
};

}  // namespace sonalith
