#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include <optional>
#include <vector>

namespace sonalith {

// What one TDT decoding call returns. `ySequence`, `timestamps`, `tokenDurations` and
// `tokenConfidences` always have the same length: entry i of each describes the i-th token.
struct TdtHypothesis {
    float score = 0;                 // sum of `tokenConfidences`
    std::vector<int> ySequence;      // token ids in emission order
    std::optional<TdtDecoderState> decState;  // the state after the call's last decoder step
    std::vector<int> timestamps;     // encoder frame of each token, recording-wide
    std::vector<int> tokenDurations; // frames each token's duration bin gave it (may be 0)
    std::vector<float> tokenConfidences;  // in 0 to 1
    std::optional<int> lastToken;    // the last token fed to the decoder
};

}  // namespace sonalith
