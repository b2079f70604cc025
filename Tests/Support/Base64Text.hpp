#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonalith::testsupport {

// Standard padded Base64 of `bytes` (RFC 4648), as the dictation service's clients send audio.
// The engine only ever decodes Base64; tests need the other direction.
inline std::string base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t count = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < count ? static_cast<uint8_t>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            text += k <= count ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return text;
}

}  // namespace sonalith::testsupport
