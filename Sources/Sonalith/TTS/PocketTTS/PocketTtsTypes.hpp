#pragma once

#include <optional>
#include <string_view>

namespace sonalith {

// Precision of the Pocket TTS flow step model.
enum class PocketTtsPrecision { fp16, int8 };

// Where the Pocket TTS models run; chooses the set of model files required.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

// The raw value of a placement: "gpu", "ane" or "ane-state".
constexpr std::string_view rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu: return "gpu";
        case PocketTtsModelPlacement::ane: return "ane";
        case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

// The placement with this exact raw value; nothing for any other text.
constexpr std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view text) {
    for (auto placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
        if (rawValue(placement) == text) return placement;
    }
    return std::nullopt;
}

}  // namespace sonalith
