/*
 * Looks up bucket sizes and language ids by scanning the constant tables in order.
 */
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"

namespace sonalith::SenseVoiceConfig {

// For example, 128 frames give 128, 300 give 512, and 2000 give 1800.
int pickBucket(int64_t frames) {
    for (int bucket : buckets) {
        if (bucket >= frames) return bucket;
    }
    return buckets.back();
}

std::optional<int32_t> languageId(std::string_view code) {
    for (const LanguageId& language : languageIds) {
        if (language.code == code) return language.id;
    }
    return std::nullopt;
}

}  // namespace sonalith::SenseVoiceConfig
