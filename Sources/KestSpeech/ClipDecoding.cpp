/*
 * Turns a request's Base64 clip text into checked bytes, then into normalised float samples.
 */
#include "KestSpeech/ClipDecoding.hpp"

#include "Sonalith/Shared/Base64.hpp"

namespace kest {

std::vector<float> samplesFromPcm16(std::span<const uint8_t> bytes) {
    // An odd trailing byte is dropped.
    std::vector<float> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Low byte first: bytes 0x00 and 0x80 give -32768, which scales to -1.0.
        const auto value = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                                static_cast<uint16_t>(bytes[2 * i + 1] << 8));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

std::optional<std::vector<uint8_t>> decodeClipBytes(std::string_view base64, std::string* refusal) {
    auto bytes = sonalith::base64Decode(base64);
    if (!bytes) {
        if (refusal) *refusal = "pcm is not strict Base64";
        return std::nullopt;
    }
    const size_t n = bytes->size();
    // Size rules apply only to the decoded bytes, never to the text length.
    if (n < smallestClipBytes || n > largestClipBytes || n % 2 != 0) {
        if (refusal) {
            *refusal = "the clip holds " + std::to_string(n) + " bytes; it must hold an even count from " +
                       std::to_string(smallestClipBytes) + " to " + std::to_string(largestClipBytes);
        }
        return std::nullopt;
    }
    return bytes;
}

}  // namespace kest
