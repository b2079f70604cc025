#pragma once

#include <cstdint>
#include <vector>

namespace sonalith {

// One speaker embedding of one window and local speaker slot, with its frame mask, time span,
// the raw embedding and its PLDA projection.
struct TimedEmbedding {
    int64_t chunkIndex = 0;     // the window, from 0
    int64_t speakerIndex = 0;   // local slot within the window
    int64_t startFrame = 0;     // first frame of the mask above 0.001 (0 when none)
    int64_t endFrame = 0;       // last such frame, inclusive
    std::vector<float> frameWeights;  // the mask, one weight per window frame
    double startTime = 0.0;     // seconds: window offset + startFrame x frame duration
    double endTime = 0.0;       // seconds: window offset + (endFrame + 1) x frame duration
    std::vector<float> embedding256;  // as the model gave it, not normalised
    std::vector<double> rho128;       // PLDA projection
};

}  // namespace sonalith
