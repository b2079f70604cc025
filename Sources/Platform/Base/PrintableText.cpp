#include "Platform/Base/PrintableText.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace sonalith {
namespace {

bool isControl(UChar32 scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

// The scalar that starts at `offset` and its length in bytes; a malformed sequence reads as -1
// over its maximal subpart, as Unicode recommends (TextRules walks UTF-8 with the same macro).
std::pair<UChar32, size_t> scalarAt(std::string_view text, size_t offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + offset);
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size() - offset, 4));
    int32_t end = 0;
    UChar32 value = 0;
    U8_NEXT(bytes, end, length, value);
    return {value, static_cast<size_t>(end)};
}

void appendHexBytes(std::string& out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const unsigned char byte : bytes) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
}

}  // namespace

std::string printableText(std::string_view text, size_t maxBytes) {
    std::string shown;
    shown.reserve(std::min(text.size(), maxBytes));
    for (size_t offset = 0; offset < text.size();) {
        const auto [scalar, length] = scalarAt(text, offset);
        if (offset + length > maxBytes) {
            shown += "\u2026";
            break;
        }
        const std::string_view bytes = text.substr(offset, length);
        if (scalar < 0 || isControl(scalar)) {
            appendHexBytes(shown, bytes);
        } else {
            shown += bytes;
        }
        offset += length;
    }
    return shown;
}

}  // namespace sonalith
