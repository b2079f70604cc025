#include "Sonalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"

#include <algorithm>

namespace sonalith {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(int64_t totalSamples,
                                                                                         bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    const int64_t frame = config.frameSamples;
    // The first window carries its own look-ahead.
    const int64_t step = config.chunkSamples() + (consumedSamples == 0 ? config.rightSamples() : 0);
    int64_t end = consumedSamples + step;
    bool isFlush = false;
    if (end <= totalSamples) {
        isFlush = isFinal && end == totalSamples;
    } else {
        if (!isFinal) return std::nullopt;
        // A stream that ended exactly on a window end still needs the flush: it decodes the
        // look-ahead frames the last regular window held back.
        const bool hasTail = consumedSamples < totalSamples || (consumedSamples == totalSamples && totalSamples > 0);
        if (!hasTail) return std::nullopt;
        end = totalSamples;
        isFlush = true;
    }
    if (isFlush) finalFlushEmitted = true;
    int64_t start = std::max<int64_t>(0, end - config.windowSamples());
    start = (start + frame - 1) / frame * frame;
    consumedSamples = end;
    return WindowPlan{start, end, start / frame, isFlush ? 0 : config.rightFrames};
}

}  // namespace sonalith
