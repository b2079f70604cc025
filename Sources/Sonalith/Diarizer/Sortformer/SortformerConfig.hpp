#pragma once

#include "Sonalith/ModelNames.hpp"

#include <optional>

namespace sonalith {

// Settings of the streaming Sortformer diarizer: the fields the model catalogue reads to name
// a bundle and to check a configuration against a variant's preset.
// TODO(subsystem 14): the diarizer's remaining settings and derived values join this struct.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int subsamplingFactor = 8;
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    int spkcacheLen = 188;

    // One preset per model variant, each made once on first use.
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    static const SortformerConfig& efficientV2_1();
};

}  // namespace sonalith
