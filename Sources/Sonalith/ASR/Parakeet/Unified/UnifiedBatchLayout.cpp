/*
 * Derives the window, overlap and stride in samples from the config, and lists the window starts
 * that cover a recording.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"

#include <algorithm>

namespace sonalith {

int64_t UnifiedBatchLayout::windowSamples() const {
    return config.frameSamples * (15 * config.sampleRate / config.frameSamples);
}

int64_t UnifiedBatchLayout::overlapSamples() const {
    const int64_t overlap = std::min(windowSamples() / 2, 2 * config.sampleRate);
    return config.frameSamples * (overlap / config.frameSamples);
}

int64_t UnifiedBatchLayout::strideSamples() const { return windowSamples() - overlapSamples(); }

std::vector<int64_t> UnifiedBatchLayout::chunkStarts(int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<int64_t> starts{0};
    const int64_t stride = strideSamples();
    // A stride below 1 would never advance the loop, so only the first window is returned.
    if (stride < 1) return starts;
    for (int64_t start = stride; start < totalSamples; start += stride) {
        // A start is kept only when the audio reaches past its overlap. With 230,000 samples,
        // 207,360 + 32,000 = 239,360 is not below 230,000, so window 0 alone covers everything.
        if (start + overlapSamples() < totalSamples) starts.push_back(start);
    }
    return starts;
}

}  // namespace sonalith
