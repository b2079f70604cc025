#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecoder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sonalith {

struct ARPALanguageModel;

// One hypothesis of the prefix beam search: a collapsed token sequence with the probability of
// every alignment that yields it, split by whether the alignment ends in a blank, and the
// language-model state of the words it has completed (which depends on the prefix alone).
struct CtcBeam {
    std::vector<int64_t> prefix;
    float pBlank = 0.0f;
    float pNonBlank = 0.0f;
    float lmScore = 0.0f;
    std::vector<std::string> wordPieces;  // the word being built, its marker removed
    std::optional<std::string> prevWord;

    float totalAcoustic() const;
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int64_t> lastToken() const;
};

// ln(e^a + e^b) in single precision; negative infinity is the neutral value.
float logAddExp(float a, float b);

// CTC prefix beam search with optional word language-model fusion: after each frame the
// `beamWidth` most likely prefixes are kept, trying the `tokenCandidates` best non-blank ids of
// the frame (ties to the lower id) against each. When a piece starting with "▁" completes a
// word, and once more at the end for the word in progress, `lmWeight` x the model's score of the
// word after the previous one, plus `wordBonus`, is added. Returns the text of the best prefix.
//
// Every frame is read at the ids below the first frame's width; an id beyond a shorter frame is
// negative infinity. A negative `beamWidth` or `tokenCandidates` counts as 0 (the empty text).
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int64_t blankId,
                          int tokenCandidates);

// The same over a [1, T, V] model output, read as `ctcFrames` reads it.
std::string ctcBeamSearch(const ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int64_t blankId, int tokenCandidates);

}  // namespace sonalith
