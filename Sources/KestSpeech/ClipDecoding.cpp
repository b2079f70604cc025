#include "KestSpeech/ClipDecoding.hpp"

#include "Sonalith/Shared/Base64.hpp"

namespace kest {

std::vector<float> samplesFromPcm16(std::span<const uint8_t> bytes) {
    std::vector<float> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                                static_cast<uint16_t>(bytes[2 * i + 1] << 8));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

std::optional<std::vector<uint8_t>> decodeClipBytes(std::string_view base64) {
    auto bytes = sonalith::base64Decode(base64);
    if (!bytes) return std::nullopt;
    const size_t n = bytes->size();
    if (n < smallestClipBytes || n > largestClipBytes || n % 2 != 0) return std::nullopt;
    return bytes;
}

}  // namespace kest
