// The script corrections of joint decisions, part of TdtDecoderV3.
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/Probability.hpp"
#include "Sonalith/Shared/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace sonalith {
namespace {

// exp(logit - max) / sum over all logits, in single precision; 0 when the sum is not positive or
// the maximum is not finite (a non-finite maximum would otherwise give not-a-number).
float softmaxOf(float logit, const std::vector<float>& logits) {
    // The list is never empty here: applyEnglishBlocklist calls this only after picking a
    // candidate from it.
    const float maximum = *std::max_element(logits.begin(), logits.end());
    if (!std::isfinite(maximum)) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (float value : logits) {
        // Subtracting the maximum keeps every exponential at or below 1, so large logits cannot
        // overflow.
        sum += std::exp(value - maximum);
    }
    // For logits {2, 0} and logit 2 this gives 1 / (1 + e^-2), about 0.88.
    return sum > 0.0f ? std::exp(logit - maximum) / sum : 0.0f;
}

}  // namespace

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const TokenVocabulary* vocabulary,
                                       int blankId) {
    // Blanks are never corrected, and any missing or empty input leaves the decision as it is.
    if (label == blankId || !language || vocabulary == nullptr || !topKIds || !topKLogits || topKIds->empty() ||
        vocabulary->empty()) {
        return;
    }
    // A label outside the vocabulary has no text to test, so it is kept.
    auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) {
        return;
    }
    const Script preferred = script(*language);
    if (TokenLanguageFilter::isWrittenIn(piece->second, preferred)) {
        return;
    }
    // The choice among candidates is left to filterTopK; with no candidate in the preferred script
    // the original decision stands.
    auto selection = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, preferred);
    if (!selection) {
        return;
    }
    label = selection->tokenId;
    score = clampProbability(selection->probability);
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                         int blankId) {
    const auto& blocklist = englishBlocklistIds();
    // Only non-blank tokens on the list are replaced; everything else returns at once.
    if (label == blankId || !blocklist.contains(label)) {
        return;
    }
    // With lists of different lengths, only their shared prefix is searched.
    const size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<size_t> best;
    for (size_t k = 0; k < n; ++k) {
        const int candidate = topKIds[k];
        if (candidate == blankId || blocklist.contains(candidate)) {
            continue;
        }
        auto piece = vocabulary.find(candidate);
        if (piece == vocabulary.end() || !TokenLanguageFilter::isWrittenIn(piece->second, Script::latin)) {
            continue;
        }
        // Strict comparison keeps the earlier candidate on a tie.
        if (!best || topKLogits[k] > topKLogits[*best]) {
            best = k;
        }
    }
    if (!best) {
        return;
    }
    label = topKIds[*best];
    // The softmax runs over all top-K logits, skipped ones included: with logits {3, 2} and index
    // 1 chosen the score is e^-1 / (1 + e^-1), about 0.27.
    score = softmaxOf(topKLogits[*best], topKLogits);
}

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    // A function-local static is built once, on the first call, and C++ makes that first
    // initialisation thread-safe.
    static const std::unordered_set<int> ids{
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

}  // namespace sonalith
