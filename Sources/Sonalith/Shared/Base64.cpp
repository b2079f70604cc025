/*
 * Decodes standard-alphabet base64 through a lookup table built at compile time. The strict
 * decoder requires whole 4-symbol groups and allows padding only at the end, while the lenient one
 * strips every character outside the alphabet and '=' and then decodes strictly.
 */
#include "Sonalith/Shared/Base64.hpp"

#include <array>
#include <string>

namespace sonalith {
namespace {

constexpr int8_t invalidSymbol = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    // Every byte outside the 64-symbol alphabet, '=' included, maps to −1.
    table.fill(invalidSymbol);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

int symbolValue(char c) { return decodeTable[static_cast<uint8_t>(c)]; }

}  // namespace

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    // Empty input passes this check and yields an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    size_t out = 0;

    for (size_t at = 0; at < text.size(); at += 4) {
        const bool isLastQuantum = at + 4 == text.size();
        const char c2 = text[at + 2];
        const char c3 = text[at + 3];
        // Counts trailing '=' in the group: one when only the last symbol is '=', two when both of
        // the last two are.
        const int padding = (c3 == '=') + (c2 == '=' && c3 == '=');
        if (padding > 0 && !isLastQuantum) return std::nullopt;
        // Rejects a group such as "xx=y", whose padding is followed by a data symbol.
        if (c2 == '=' && c3 != '=') return std::nullopt;

        const int v0 = symbolValue(text[at]);
        const int v1 = symbolValue(text[at + 1]);
        // Padded positions count as 0 so the group can be assembled; the bytes they would fill are
        // not written.
        const int v2 = padding >= 2 ? 0 : symbolValue(c2);
        const int v3 = padding >= 1 ? 0 : symbolValue(c3);
        if (v0 < 0 || v1 < 0 || v2 < 0 || v3 < 0) return std::nullopt;

        const uint32_t group = (static_cast<uint32_t>(v0) << 18) | (static_cast<uint32_t>(v1) << 12) |
                               (static_cast<uint32_t>(v2) << 6) | static_cast<uint32_t>(v3);
        // Bits below the last whole byte are dropped, as common strict decoders do.
        bytes[out++] = static_cast<uint8_t>(group >> 16);
        // Four symbols give 24 bits, or 3 bytes. One '=' leaves 18 bits, giving 2 bytes with 2
        // bits dropped; two '=' leave 12 bits, giving 1 byte with 4 bits dropped.
        if (padding < 2) bytes[out++] = static_cast<uint8_t>(group >> 8);
        if (padding < 1) bytes[out++] = static_cast<uint8_t>(group);
    }
    // The vector was sized for unpadded groups, so it shrinks by the padding count.
    bytes.resize(out);
    return bytes;
}

std::optional<std::vector<uint8_t>> base64DecodeIgnoringUnknownCharacters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        // '=' is kept, so padding placement is still checked strictly, while line breaks and
        // spaces are dropped.
        if (c == '=' || symbolValue(c) != invalidSymbol) kept.push_back(c);
    }
    return base64Decode(kept);
}

}  // namespace sonalith
