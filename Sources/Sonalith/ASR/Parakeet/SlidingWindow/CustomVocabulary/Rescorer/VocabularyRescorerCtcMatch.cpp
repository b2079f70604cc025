// The acoustic judgement of one candidate: constrained CTC scores of the term and of the
// transcript's words in the same frames.
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"
#include "Sonalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {
namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Seconds to a frame number, truncated toward zero. Times that do not fit (or are not numbers)
// would make the conversion undefined; they saturate instead (NaN counts as frame 0).
int64_t frameNumber(double seconds, double frameDuration) {
    // Truncation runs toward zero, so 1.23 s at 0.08 s per frame (15.375) gives frame 15, and
    // -0.05 s (-0.625) gives frame 0. A zero frameDuration turns any positive time into +infinity
    // and 0 s into NaN.
    const double frames = std::trunc(seconds / frameDuration);
    if (std::isnan(frames)) return 0;
    // 9.2233720368547758e18 is 2^63; a double at or beyond it cannot be cast to int64_t, so both
    // bounds are caught before the cast.
    if (frames >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (frames <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(frames);
}

// Half-open frame range [start, end) handed to the constrained spotter.
struct FrameWindow {
    int64_t start = 0;
    int64_t end = 0;  // exclusive
};

// Widens the candidate's span by the margin on both sides and clamps it to the matrix. Example:
// span 1.0–1.5 s, 0.08 s frames and a 0.2 s margin give a 2-frame margin (2.5 truncated). Frames
// 12 and 18 then become the window [10, 20). The frame holding spanEndTime is inside the window
// only through the margin.
FrameWindow searchWindow(const VocabularyRescorer::CTCMatchCandidate& candidate, int64_t frameCount,
                         double frameDuration, double marginSeconds) {
    const int64_t margin = frameNumber(marginSeconds, frameDuration);
    const int64_t start = frameNumber(candidate.spanStartTime, frameDuration);
    const int64_t end = frameNumber(candidate.spanEndTime, frameDuration);
    // Negating the minimum int64_t overflows, so that one case uses the maximum instead, and
    // saturatingAdd keeps the start from wrapping.
    const int64_t negatedMargin = margin == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -margin;
    return {std::max<int64_t>(0, saturatingAdd(start, negatedMargin)), std::min(saturatingAdd(end, margin), frameCount)};
}

// The phrase's first space-separated word (the whole phrase when it has none).
std::string_view firstWord(std::string_view phrase) {
    // Example: "  new york" gives "new". A phrase of only spaces, or an empty one, comes back
    // unchanged.
    const size_t start = phrase.find_first_not_of(' ');
    if (start == std::string_view::npos) return phrase;
    const size_t end = phrase.find(' ', start);
    return phrase.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string verdictReason(const VocabularyRescorer::CTCMatchCandidate& candidate, float boostedVocabScore,
                          float originalScore) {
    // The label tells single-word verdicts from multi-word ones; both carry the two scores to two
    // decimals.
    std::string reason = candidate.spanLength <= 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)";
    reason += ": '" + candidate.vocabTerm + "'=" + fixedDecimalText(boostedVocabScore, 2);
    reason += " > '" + candidate.originalPhrase + "'=" + fixedDecimalText(originalScore, 2);
    return reason;
}

}  // namespace

// Scores the term's tokens, and the tokens of the transcript's words, against one frame window.
// The term replaces the words when the term's score plus an adaptive bonus beats the words' score.
// Example: words at -12.3 and term at -14.0 with a weight of 3.0 give -11.0 > -12.3, so the term
// replaces them. Both early returns leave shouldReplace false, with negative infinity as the
// original score.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const LogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    const FrameWindow window =
        searchWindow(candidate, static_cast<int64_t>(logProbs.size()), frameDuration, marginSeconds);
    // Every encoding is scored over the same window, so the scores compare like with like.
    const auto score = [&](const std::vector<int64_t>& tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, window.start, window.end).score;
    };
    // Computed before the tokenizer check, so even the no-tokenizer result reports the term's
    // score.
    const float vocabScore = score(candidate.vocabTokens);
    if (!ctcTokenizer_) {
        if (debugMode_) logger_.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return {false, kNegativeInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
    }

    // The term may also be spoken as the continuation of a word; its better fit counts.
    std::vector<int64_t> bestTokens = candidate.vocabTokens;
    float bestScore = vocabScore;
    std::vector<int64_t> continuing = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    // An identical encoding would only repeat the first score, so it is not scored again. A
    // strictly higher score is needed to switch.
    if (!continuing.empty() && continuing != candidate.vocabTokens) {
        const float continuingScore = score(continuing);
        if (continuingScore > bestScore) {
            bestTokens = std::move(continuing);
            bestScore = continuingScore;
        }
    }

    const std::vector<int64_t> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        if (debugMode_) logger_.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return {false, kNegativeInfinity, bestScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = score(originalTokens);
    // The bonus depends on the token count of the encoding that won, not always on
    // candidate.vocabTokens.
    const float weight = config_.adaptiveCbw(cbw, static_cast<int64_t>(bestTokens.size()));
    const float boostedVocabScore = bestScore + weight;
    const bool shouldReplace = originalScore < boostedVocabScore;  // a tie keeps the transcript's words
    if (debugMode_) {
        logger_.debug("  '" + candidate.originalPhrase + "' vs '" + candidate.vocabTerm + "': " +
                      fixedDecimalText(originalScore, 2) + " vs " + fixedDecimalText(bestScore, 2) + " + " +
                      fixedDecimalText(weight, 2));
    }
    // The replacement text comes from preserveCapitalization, given the first word of the
    // transcript's phrase and the term.
    return {shouldReplace, originalScore, boostedVocabScore,
            preserveCapitalization(firstWord(candidate.originalPhrase), candidate.vocabTerm),
            verdictReason(candidate, boostedVocabScore, originalScore)};
}

}  // namespace sonalith
