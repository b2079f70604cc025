/*
 * Turns audio, or a ready log-probability matrix, into per-term keyword detections.
 * spotKeywordsWithLogProbs checks the samples, then makes one model pass or switches to the
 * chunked path for long audio, and hands the matrix to searchTerms. spotKeywordsFromLogProbs skips
 * the models and searches a matrix it is given. searchTerms sets a per-term threshold from the
 * token count, asks CtcDPAlgorithm for merged peaks and turns frames into seconds.
 * ctcWordSpotConstrained scores one sequence in a frame window by reading the DP table's last
 * column, and applyLogSoftmax normalises raw logits row by row.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonalith/Shared/FiniteSamples.hpp"

#include <algorithm>
#include <limits>

namespace sonalith {
namespace {

// Without `minScore` the default bar applies whatever the length. With one, each token beyond the
// baseline count lowers the bar by the relaxation step. For example, with a baseline of 3 and a
// step of 1, minScore -10 and 5 tokens give -10 - 2 = -12.
float termThreshold(std::optional<float> minScore, size_t tokenCount) {
    if (!minScore) return ContextBiasingConstants::defaultMinSpotterScore;
    // Clamped at zero, so a term at or below the baseline count keeps exactly `minScore` and is
    // never held to a higher bar.
    const auto extraTokens = std::max<int64_t>(
        0, static_cast<int64_t>(tokenCount) - ContextBiasingConstants::baselineTokenCountForThreshold);
    return *minScore - static_cast<float>(extraTokens) * ContextBiasingConstants::thresholdRelaxationPerToken;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int64_t blankId) : models_(std::move(models)), blankId_(blankId) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    // Runs before the empty check and before any model, so one NaN or infinite sample throws even
    // though an empty span would simply return.
    requireFiniteSamples(audioSamples, ASRError::nonFiniteAudio);
    if (audioSamples.empty()) return {};
    // Only audio strictly longer than maxModelSamples goes through the chunked path; exactly
    // maxModelSamples still takes a single pass.
    const CtcLogProbResult computed = static_cast<int64_t>(audioSamples.size()) > maxModelSamples
                                          ? computeLogProbsChunked(audioSamples)
                                          : computeWithStagedModels(audioSamples);
    // An empty matrix here means the model gave no frames, or the chunked path found no positive
    // frame duration; either way the result is empty and no search runs.
    if (computed.logProbs.empty()) return {};
    // The matrix and its timing come back with the detections, so a caller can rescore later with
    // ctcWordSpotConstrained without running the models again.
    return {searchTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore), computed.logProbs,
            computed.frameDuration, computed.totalFrames};
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    const auto frames = static_cast<int64_t>(logProbs.size());
    // With no terms the search is skipped, but the matrix is still returned with its frame count.
    if (customVocabulary.terms.empty()) return {{}, logProbs, frameDuration, frames};
    return {searchTerms(logProbs, frameDuration, customVocabulary, minScore), logProbs, frameDuration, frames};
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const LogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    const auto frames = static_cast<int64_t>(logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Terms below the minimum length, or without searchable ids, are passed over silently and
        // add no detection.
        if (customVocabulary.isBelowMinTermLength(term)) continue;
        const std::vector<int64_t>* ids = term.searchableTokenIds();
        if (ids == nullptr) continue;
        // The count is every id, wildcards (-1) included, whereas the score is divided only by the
        // non-wildcard tokens.
        const float threshold = termThreshold(minScore, ids->size());
        for (const CtcDPAlgorithm::Detection& found :
             CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *ids, threshold, true, blankId_)) {
            // Times are frame index times frame duration; the end stays exclusive, like endFrame.
            detections.push_back({term, found.score, frames, found.startFrame, found.endFrame,
                                  static_cast<double>(found.startFrame) * frameDuration,
                                  static_cast<double>(found.endFrame) * frameDuration});
        }
        // Logged once per searched term, whether or not it matched.
        if (debugMode_) logger_.debug("Searched term '" + term.text() + "'");
    }
    return detections;
}

CtcKeywordSpotter::ConstrainedScore CtcKeywordSpotter::ctcWordSpotConstrained(
    const LogProbMatrix& logProbs, const std::vector<int64_t>& keywordTokens, int64_t searchStartFrame,
    int64_t searchEndFrame) const {
    // The window is clamped to [0, matrix size); a negative start or an end past the last frame is
    // trimmed.
    const int64_t start = std::max<int64_t>(0, searchStartFrame);
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(logProbs.size()), searchEndFrame);
    constexpr float impossible = -std::numeric_limits<float>::infinity();
    // Each keyword token needs at least one frame, so a window with fewer frames than ids cannot
    // hold the keyword; the result is -infinity with an empty range at the clamped start.
    if (keywordTokens.empty() || end <= start || end - start < static_cast<int64_t>(keywordTokens.size())) {
        return {impossible, start, start};
    }
    // The window is copied into its own matrix, so the DP frames count from zero; `start` is added
    // back at the return.
    const LogProbMatrix window(logProbs.begin() + start, logProbs.begin() + end);
    const CtcDPAlgorithm::Tables tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
    const size_t length = keywordTokens.size();
    size_t best = 0;
    float bestScore = -std::numeric_limits<float>::max();
    // Rows below `length` cannot have completed every token. The comparison is strict, so among
    // equal scores the earliest row wins. If no row beats the lowest finite float, `best` stays 0
    // and row 0's value is read.
    for (size_t i = length; i <= window.size(); ++i) {
        if (tables.dp[i][length] > bestScore) {
            bestScore = tables.dp[i][length];
            best = i;
        }
    }
    const float value = tables.dp[best][length];
    const int64_t tokens = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    // The score is divided by the non-wildcard count; an all-wildcard keyword returns the raw sum.
    // backtrack and lastMatch are window-relative and are shifted by `start`.
    return {tokens > 0 ? value / static_cast<float>(tokens) : value, start + tables.backtrack[best][length],
            start + tables.lastMatch[best][length]};
}

// The same per-row transform makeLogProbs applies, but to a matrix already in memory. A blank id
// outside the row skips the bias. Because the bias comes after normalisation, a biased row no
// longer sums to probability 1.
LogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const LogProbMatrix& rawLogits, int64_t blankId, float temperature,
                                                 float blankBias) {
    LogProbMatrix result;
    result.reserve(rawLogits.size());
    for (const std::vector<float>& row : rawLogits) {
        std::vector<float> normalised = CtcLogProbabilities::logSoftmax(row, temperature);
        if (blankBias != 0.0f && blankId >= 0 && static_cast<size_t>(blankId) < normalised.size()) {
            normalised[static_cast<size_t>(blankId)] -= blankBias;
        }
        result.push_back(std::move(normalised));
    }
    return result;
}

}  // namespace sonalith
