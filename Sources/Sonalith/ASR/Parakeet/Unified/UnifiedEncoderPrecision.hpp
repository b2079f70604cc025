#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace sonalith {

// Encoder precision of the unified Parakeet recognisers; the model file names tell the two
// apart, and the int8 build keeps off the GPU when every compute unit is asked for.
enum class UnifiedEncoderPrecision { int8, fp16 };

inline constexpr std::array<UnifiedEncoderPrecision, 2> allUnifiedEncoderPrecisions{UnifiedEncoderPrecision::int8,
                                                                                    UnifiedEncoderPrecision::fp16};

// "int8" or "fp16".
constexpr std::string_view rawValue(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

// The precision named exactly "int8" or "fp16"; none for any other text.
constexpr std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view text) {
    for (const auto precision : allUnifiedEncoderPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

}  // namespace sonalith
