#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonalith {

// The reader of a SentencePiece model file (a protocol-buffers message): it keeps only the
// vocabulary, each piece's text and score, in file order. Trainer and normaliser settings and
// piece types are skipped by wire type. Pure functions; safe on any thread.
namespace SentencePieceProto {

struct Piece {
    std::string piece;   // UTF-8
    float score = 0.0f;  // a larger total score wins the segmentation search
};

// A malformed model file. The cases have no message of their own; `what()` is the case name.
class ParseError : public SonalithError {
public:
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };

    explicit ParseError(Kind kind);
    Kind kind;

    friend bool operator==(const ParseError& a, const ParseError& b) { return a.kind == b.kind; }
};

// Every piece message (top-level field 1) in file order. An empty file has no pieces. Throws
// ParseError: `unexpectedEnd` for a truncated varint or field, `invalidData` for a group or
// unknown wire type or a varint longer than 64 bits, `invalidUtf8` for a piece text that is not
// UTF-8.
std::vector<Piece> parse(std::span<const uint8_t> bytes);

}  // namespace SentencePieceProto

}  // namespace sonalith
