/*
 * Checks and repairs UTF-8 by walking it one scalar at a time with scalarAt, which reports whether
 * each sequence is valid and how long it is. repairUtf8 calls isValidUtf8 first, so valid input
 * comes back as a single copy.
 */
#include "KestSpeech/Utf8.hpp"

#include "Sonalith/Shared/TextRules.hpp"

#include <cstdint>
#include <cstring>

namespace kest {

using sonalith::TextRules::scalarAt;

std::string repairUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        const sonalith::TextRules::Scalar scalar = scalarAt(bytes, at);
        // An invalid sequence is replaced by the three UTF-8 bytes of U+FFFD and skipped by the
        // length scalarAt reports for it.
        text.append(scalar.isValid ? bytes.substr(at, scalar.length) : "\xEF\xBF\xBD");
        at += scalar.length;
    }
    return text;
}

bool isValidUtf8(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // Request lines are nearly all ASCII (Base64 audio): skip eight such bytes at a time.
        if (at + 8 <= bytes.size()) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + at, sizeof word);
            // No byte of the eight has its high bit set, so all eight are ASCII.
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const sonalith::TextRules::Scalar scalar = scalarAt(bytes, at);
        if (!scalar.isValid) return false;
        at += scalar.length;
    }
    return true;
}

}  // namespace kest
