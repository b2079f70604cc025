/*
 * Derives corrected copies of a Sortformer configuration, tests whether two configurations share
 * the same buffer shapes, and hands out one lazily built preset per model variant. A preset sets
 * only the variant, core length, right context, FIFO length and update period, so every other
 * field keeps its declared default.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>

namespace sonalith {

namespace {

using Variant = ModelNames::Sortformer::Variant;

// Fields not listed keep their defaults: chunkLeftContext 1, spkcacheLen 188,
// spkcacheSilFramesPerSpk 3, fp16 precision.
SortformerConfig preset(Variant variant, int chunkLen, int chunkRightContext, int fifoLen, int updatePeriod) {
    return SortformerConfig{.modelVariant = variant,
                            .chunkLen = chunkLen,
                            .chunkRightContext = chunkRightContext,
                            .fifoLen = fifoLen,
                            .spkcacheUpdatePeriod = updatePeriod};
}

}  // namespace

// The clamp on the period uses the corrected chunkLen. With the defaults the cache floor is (3 +
// 1) x 4 = 16, so 188 stays. The period becomes max(6, min(31, 40 + 6)) = 31. For the high-context
// values it becomes max(340, min(340, 40 + 340)) = 340.
SortformerConfig SortformerConfig::adjusted() const {
    SortformerConfig result = *this;
    result.chunkLen = std::max(chunkLen, 1);
    result.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers);
    result.spkcacheUpdatePeriod =
        std::max(result.chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + result.chunkLen));
    return result;
}

// chunkMelFrames compares only the summed core and contexts, so (6 + 1 + 7) x 8 = 112 matches any
// split with the same total.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

const SortformerConfig& SortformerConfig::defaultPreset() { return fastV2_1(); }

const SortformerConfig& SortformerConfig::fastV2() {
    // The function-local static is built on the first call and shared afterwards. The V2 and V2_1
    // presets of each family carry identical numbers.
    static const SortformerConfig value = preset(Variant::fastV2, 6, 7, 40, 31);
    return value;
}

const SortformerConfig& SortformerConfig::fastV2_1() {
    static const SortformerConfig value = preset(Variant::fastV2_1, 6, 7, 40, 31);
    return value;
}

const SortformerConfig& SortformerConfig::balancedV2() {
    static const SortformerConfig value = preset(Variant::balancedV2, 6, 7, 188, 144);
    return value;
}

const SortformerConfig& SortformerConfig::balancedV2_1() {
    static const SortformerConfig value = preset(Variant::balancedV2_1, 6, 7, 188, 144);
    return value;
}

const SortformerConfig& SortformerConfig::highContextV2() {
    static const SortformerConfig value = preset(Variant::highContextV2, 340, 40, 40, 340);
    return value;
}

const SortformerConfig& SortformerConfig::highContextV2_1() {
    static const SortformerConfig value = preset(Variant::highContextV2_1, 340, 40, 40, 340);
    return value;
}

const SortformerConfig& SortformerConfig::efficientV2_1() {
    static const SortformerConfig value = preset(Variant::efficientV2_1, 25, 7, 40, 31);
    return value;
}

}  // namespace sonalith
