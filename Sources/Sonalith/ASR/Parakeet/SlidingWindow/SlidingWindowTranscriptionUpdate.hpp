#pragma once

#include "Sonalith/ASR/Parakeet/ASRResult.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace sonalith {

// What the sliding-window recogniser reports after each decoded window. `text` is this window's
// text (rescored against the custom vocabulary when that applied), not the whole transcript;
// `tokenIds` are the window's tokens after seam de-duplication and `tokenTimings` place them on
// the stream's time line (empty when none could be made). `confidence` is 0.1 to 1.0.
struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<int> tokenIds;
    std::vector<TokenTiming> tokenTimings;

    // The `token` text of each timing, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> pieces;
        pieces.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) pieces.push_back(timing.token);
        return pieces;
    }
};

}  // namespace sonalith
