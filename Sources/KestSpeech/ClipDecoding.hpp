#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

inline constexpr size_t smallestClipBytes = 9'600;     // 0.3 s of 16 kHz 16-bit mono
inline constexpr size_t largestClipBytes = 3'840'000;  // 120 s

// Decodes the Base64 "pcm" text of a "transcribe" request into the clip's bytes: strict
// Base64, then at least `smallestClipBytes`, at most `largestClipBytes`, and an even byte
// count, tested in that order. No value when any rule fails; then `refusal`, when given, is
// set to a sentence naming the rule and the value.
std::optional<std::vector<uint8_t>> decodeClipBytes(std::string_view base64, std::string* refusal = nullptr);

// Signed 16-bit little-endian samples scaled by 1/32768 into -1.0 ..< 1.0.
std::vector<float> samplesFromPcm16(std::span<const uint8_t> bytes);

}  // namespace kest
