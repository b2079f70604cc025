#pragma once

#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <optional>

namespace sonalith {

// Cuts a growing stream into the windows the cacheless unified encoder sees: left context, a
// new chunk and a look-ahead, at most `windowSamples` long and starting on an encoder frame.
// Until the stream is a window long every window starts at 0 and grows by one chunk (the first
// also carries its look-ahead); after that each slides by one chunk. Once the stream has ended,
// one final flush window (no look-ahead held back) closes it and nothing more is planned.
//
// A plain value; its owner sets the three fields back to 0, 0 and false to start a new stream.
struct UnifiedStreamingWindower {
    struct WindowPlan {
        int64_t startSample = 0;         // global, a multiple of frameSamples
        int64_t endSample = 0;           // global, one past the window's last sample
        int64_t startFrame = 0;          // startSample / frameSamples
        int64_t rightContextFrames = 0;  // frames at the end not to decode yet: rightFrames, 0 when flushing

        bool operator==(const WindowPlan&) const = default;
    };

    UnifiedConfig config;
    int64_t consumedSamples = 0;  // global sample where the last planned window ended
    int64_t decodedFrames = 0;    // global frame up to which the owner has decoded; never touched here
    bool finalFlushEmitted = false;

    // The next window for `totalSamples` received so far (global count), or none when the audio
    // does not complete one yet (or the stream has been flushed). Mutating: a plan given counts
    // as consumed.
    std::optional<WindowPlan> nextWindow(int64_t totalSamples, bool isFinal);
};

}  // namespace sonalith
