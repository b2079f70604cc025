/*
 * Walks a protocol-buffers message byte by byte, keeping the text and score of each top-level
 * field-1 submessage and skipping every other field by its wire type. `parse` reads tags at the
 * top level and hands each field-1 payload, bounded by its length, to `parsePiece`, which reads
 * field 1 (text) and field 2 (score) within those bounds. Both share `readVarint` and `fieldEnd`,
 * which take an explicit limit so that reading a submessage never runs past its own end.
 */
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <cstring>

namespace sonalith::SentencePieceProto {

namespace {

using Kind = ParseError::Kind;

const char* caseName(Kind kind) {
    switch (kind) {
        case Kind::invalidData: return "invalidData";
        case Kind::unexpectedEnd: return "unexpectedEnd";
        case Kind::invalidUtf8: return "invalidUtf8";
    }
    // Reached only for a Kind value outside the three enumerators.
    return "invalidData";
}

// Groups (3 and 4) and wire types 6 and 7 have no entry, so they reach the `default` cases and
// throw invalidData.
enum WireType : uint64_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// Base-128 little-endian, at most ten bytes; the tenth may only carry bit 63.
uint64_t readVarint(std::span<const uint8_t> bytes, size_t limit, size_t& offset) {
    uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
        if (offset >= limit) throw ParseError(Kind::unexpectedEnd);
        const uint8_t byte = bytes[offset++];
        // The tenth byte sits at shift 63, so only its low bit is kept; a continuation bit there
        // would mean an eleventh byte and is refused.
        if (k == 9) {
            if (byte & 0x80) throw ParseError(Kind::invalidData);
            return value | (static_cast<uint64_t>(byte & 0x01) << 63);
        }
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

// The end of a field of `length` bytes starting at `offset`, which must lie within `limit`.
size_t fieldEnd(size_t offset, uint64_t length, size_t limit) {
    // Comparing with `limit - offset` instead of `offset + length` cannot overflow for a huge
    // length; for example, limit 10, offset 8 and length 3 gives 3 > 2 and throws.
    if (length > limit - offset) throw ParseError(Kind::unexpectedEnd);
    return offset + static_cast<size_t>(length);
}

Piece parsePiece(std::span<const uint8_t> bytes, size_t start, size_t end) {
    Piece piece;
    size_t offset = start;
    while (offset < end) {
        const uint64_t tag = readVarint(bytes, end, offset);
        const uint64_t field = tag >> 3;
        switch (tag & 7) {
            // Varint fields of a piece, such as its type, are read and dropped.
            case varint: readVarint(bytes, end, offset); break;
            case fixed64: offset = fieldEnd(offset, 8, end); break;
            case lengthDelimited: {
                const size_t stop = fieldEnd(offset, readVarint(bytes, end, offset), end);
                if (field == 1) {
                    const std::string text(reinterpret_cast<const char*>(bytes.data() + offset), stop - offset);
                    if (!TextRules::isValidUtf8(text)) throw ParseError(Kind::invalidUtf8);
                    // A repeated field 1 replaces the earlier text.
                    piece.piece = text;
                }
                offset = stop;
                break;
            }
            case fixed32: {
                const size_t stop = fieldEnd(offset, 4, end);
                if (field == 2) {
                    // Built from the bytes in little-endian order so the result does not depend on
                    // the host; for example, 00 00 80 3F gives 0x3F800000, which memcpy turns into
                    // 1.0f.
                    const uint32_t bits = static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
                                          static_cast<uint32_t>(bytes[offset + 2]) << 16 |
                                          static_cast<uint32_t>(bytes[offset + 3]) << 24;
                    std::memcpy(&piece.score, &bits, sizeof bits);
                }
                offset = stop;
                break;
            }
            // Covers groups and wire types 6 and 7.
            default: throw ParseError(Kind::invalidData);
        }
    }
    return piece;
}

}  // namespace

ParseError::ParseError(Kind kind) : SonalithError(caseName(kind)), kind(kind) {}

std::vector<Piece> parse(std::span<const uint8_t> bytes) {
    std::vector<Piece> pieces;
    const size_t size = bytes.size();
    size_t offset = 0;
    while (offset < size) {
        const uint64_t tag = readVarint(bytes, size, offset);
        switch (tag & 7) {
            case varint: readVarint(bytes, size, offset); break;
            case fixed64: offset = fieldEnd(offset, 8, size); break;
            case lengthDelimited: {
                const size_t end = fieldEnd(offset, readVarint(bytes, size, offset), size);
                // Field-1 data with any other wire type is skipped by the other cases instead of
                // failing.
                if ((tag >> 3) == 1) pieces.push_back(parsePiece(bytes, offset, end));
                offset = end;
                break;
            }
            case fixed32: offset = fieldEnd(offset, 4, size); break;
            default: throw ParseError(Kind::invalidData);
        }
    }
    return pieces;
}

}  // namespace sonalith::SentencePieceProto
