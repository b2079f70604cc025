#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"

namespace sonalith::SenseVoiceConfig {

int pickBucket(int64_t frames) {
    for (int bucket : buckets) {
        if (bucket >= frames) return bucket;
    }
    return buckets.back();
}

}  // namespace sonalith::SenseVoiceConfig
