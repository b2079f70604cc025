#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace sonalith {

namespace {

using Variant = ModelNames::Sortformer::Variant;

SortformerConfig preset(Variant variant, int chunkLen, int chunkRightContext, int fifoLen) {
    return SortformerConfig{.modelVariant = variant,
                            .chunkLen = chunkLen,
                            .chunkRightContext = chunkRightContext,
                            .fifoLen = fifoLen};
}

}  // namespace

const SortformerConfig& SortformerConfig::fastV2() {
    static const SortformerConfig value = preset(Variant::fastV2, 6, 7, 40);
    return value;
}

const SortformerConfig& SortformerConfig::fastV2_1() {
    static const SortformerConfig value = preset(Variant::fastV2_1, 6, 7, 40);
    return value;
}

const SortformerConfig& SortformerConfig::balancedV2() {
    static const SortformerConfig value = preset(Variant::balancedV2, 6, 7, 188);
    return value;
}

const SortformerConfig& SortformerConfig::balancedV2_1() {
    static const SortformerConfig value = preset(Variant::balancedV2_1, 6, 7, 188);
    return value;
}

const SortformerConfig& SortformerConfig::highContextV2() {
    static const SortformerConfig value = preset(Variant::highContextV2, 340, 40, 40);
    return value;
}

const SortformerConfig& SortformerConfig::highContextV2_1() {
    static const SortformerConfig value = preset(Variant::highContextV2_1, 340, 40, 40);
    return value;
}

const SortformerConfig& SortformerConfig::efficientV2_1() {
    static const SortformerConfig value = preset(Variant::efficientV2_1, 25, 7, 40);
    return value;
}

}  // namespace sonalith
