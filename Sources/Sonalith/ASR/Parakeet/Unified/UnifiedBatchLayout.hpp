#pragma once

#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <vector>

namespace sonalith {

// How the unified offline recogniser cuts a recording: windows of the whole encoder frames that
// fit in 15 s, overlapping by 2 s (at most half a window), rounded down to whole frames.
// With 16 kHz and 80 ms frames: 239,360-sample windows, 32,000 samples of overlap, a stride of
// 207,360.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    int64_t windowSamples() const;
    int64_t overlapSamples() const;
    int64_t strideSamples() const;

    // Window starts in ascending order: 0, then every stride whose audio reaches past the
    // overlap the previous window already holds. Empty for no audio.
    std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

}  // namespace sonalith
