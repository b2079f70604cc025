/*
 * Returns the default configuration, built once on first use as a function-local static.
 */
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"

namespace sonalith {

const OfflineSortformerConfig& OfflineSortformerConfig::offlineV2_1() {
    static const OfflineSortformerConfig value{};
    return value;
}

}  // namespace sonalith
