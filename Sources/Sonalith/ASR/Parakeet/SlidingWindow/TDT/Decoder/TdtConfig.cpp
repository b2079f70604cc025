/*
 * One shared preset, built on first use.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

namespace sonalith {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig preset{};
    return preset;
}

}  // namespace sonalith
