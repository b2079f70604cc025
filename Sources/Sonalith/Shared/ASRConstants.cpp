/*
 * Derives two counts from the recogniser constants: encoder frames are rounded up with ceil, and
 * the minimum sample count is truncated toward zero.
 */
#include "Sonalith/Shared/ASRConstants.hpp"

#include <cmath>

namespace sonalith::ASRConstants {

int calculateEncoderFrames(int sampleCount) {
    return static_cast<int>(std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}

int minimumRequiredSamples(int sampleRateHz) {
    return static_cast<int>(static_cast<double>(sampleRateHz) * minimumAudioDurationSeconds);
}

}  // namespace sonalith::ASRConstants
