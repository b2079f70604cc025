/*
 * Picks the smallest encoder bucket that holds the frames; for example, 300 frames use 512.
 */
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"

namespace sonalith::ParaformerConfig {

int pickEncoderBucket(int64_t frames) {
    for (int bucket : encoderBuckets) {
        if (bucket >= frames) return bucket;
    }
    return encoderBuckets.back();
}

}  // namespace sonalith::ParaformerConfig
