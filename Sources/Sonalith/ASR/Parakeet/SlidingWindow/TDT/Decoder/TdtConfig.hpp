#pragma once

#include <string>
#include <vector>

namespace sonalith {

// Settings of the token-and-duration transducer's greedy decoding. A default-constructed value
// is the standard preset; `defaultConfig()` returns that preset as one shared constant.
struct TdtConfig {
    // Whether token durations are wanted. The decoding loop always records them regardless.
    bool includeTokenDuration = true;
    // Tokens one encoder frame may emit before the loop forces the frame forward; also the
    // number of extra joint steps that finish the last chunk of a recording.
    int maxSymbolsPerStep = 10;
    // Frames to advance for each duration-bin index the joint model picks.
    std::vector<int> durationBins = {0, 1, 2, 3, 4};
    int blankId = 8192;
    // Search bound of the recogniser's duplicate-token removal; the decoding loop ignores it.
    int boundarySearchFrames = 20;
    // The most non-blank decisions one decoding call processes.
    int maxTokensPerChunk = 150;
    // Blank decisions in a row that end the last-chunk finalisation.
    int consecutiveBlankLimit = 5;

    static const TdtConfig& defaultConfig();

    bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonalith
