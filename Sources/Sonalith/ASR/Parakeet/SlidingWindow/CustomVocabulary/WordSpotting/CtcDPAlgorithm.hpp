#pragma once

#include <cstdint>
#include <vector>

namespace sonalith {

// Word spotting by CTC Viterbi alignment: where a token sequence (one vocabulary term) was
// spoken inside a matrix of per-frame natural-log probabilities. The keyword may start and end
// at any frame, only the single best alignment counts, and the wildcard id -1 absorbs any number
// of frames (at least one) at no cost. Scores are the path's summed log-probability divided by
// the number of non-wildcard tokens. Pure functions; nothing is kept between calls.
namespace CtcDPAlgorithm {

inline constexpr float negativeScore = -3.4028235e38f;  // an impossible state

struct Tables {
    // (T + 1) x (K + 1): row t = t frames consumed, column j = j keyword tokens completed.
    std::vector<std::vector<float>> dp;
    std::vector<std::vector<int64_t>> backtrack;  // first frame of the alignment
    std::vector<std::vector<int64_t>> lastMatch;  // one past its last token or wildcard frame
};

struct Detection {
    float score = 0.0f;
    int64_t startFrame = 0;
    int64_t endFrame = 0;  // exclusive
};

// A blank id outside a frame costs nothing there; a token id outside it makes the token
// impossible. Ties prefer staying over advancing or skipping, and advancing over skipping.
Tables fillDPTable(const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& keywordTokens,
                   int64_t blankId);

// Every local peak of the normalised score reaching `minScore` (a plateau reports its last row);
// when there is none, the best row if it reaches `minScore`. With `mergeOverlap`, detections
// whose frame ranges overlap or touch merge into one.
std::vector<Detection> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                           const std::vector<int64_t>& keywordTokens, float minScore,
                                           bool mergeOverlap, int64_t blankId);

// Sorted by start (stably); a detection whose start is at or before the previous end merges into
// it: the larger score and end, and its own start only when it scores strictly higher.
std::vector<Detection> mergeOverlappingDetections(std::vector<Detection> detections);

int64_t nonWildcardCount(const std::vector<int64_t>& keywordTokens);

}  // namespace CtcDPAlgorithm

}  // namespace sonalith
