/*
 * Makes text safe to show: printable scalars are copied as they are, control characters and
 * invalid UTF-8 become \xHH escapes of their bytes, and output stops with an ellipsis before the
 * first scalar that would pass maxBytes input bytes.
 */
#include "Sonalith/Shared/PrintableText.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <algorithm>

namespace sonalith {
namespace {

bool isControl(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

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
        const TextRules::Scalar scalar = TextRules::scalarAt(text, offset);
        // Only whole scalars are kept: a two-byte scalar at offset 9 with maxBytes 10 ends the
        // text, so no sequence is cut. Escapes can make the output longer than maxBytes.
        if (offset + scalar.length > maxBytes) {
            shown += "\u2026";
            break;
        }
        const std::string_view bytes = text.substr(offset, scalar.length);
        if (!scalar.isValid || isControl(scalar.value)) {
            appendHexBytes(shown, bytes);
        } else {
            shown += bytes;
        }
        offset += scalar.length;
    }
    return shown;
}

}  // namespace sonalith
