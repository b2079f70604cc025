#include "KestSpeech/Utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kest {
namespace {

// The byte count of one valid UTF-8 sequence starting at `at`, or 0 when the bytes there do
// not start one; `maximalSubpart` receives how many bytes the malformed prefix covers.
size_t validSequenceLength(std::string_view bytes, size_t at, size_t& maximalSubpart) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const uint8_t lead = byte(at);
    maximalSubpart = 1;
    if (lead < 0x80) return 1;

    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) return 0;
        const uint8_t b = byte(at + k);
        const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        maximalSubpart = k + 1;
    }
    return length;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        size_t subpart = 1;
        const size_t length = validSequenceLength(bytes, at, subpart);
        if (length > 0) {
            text.append(bytes.substr(at, length));
            at += length;
        } else {
            text.append("\xEF\xBF\xBD");
            at += subpart;
        }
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
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        size_t subpart = 1;
        const size_t length = validSequenceLength(bytes, at, subpart);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace kest
