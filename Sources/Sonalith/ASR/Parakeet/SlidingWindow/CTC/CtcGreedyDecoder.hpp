#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonalith {

namespace ml {
class MultiArray;
}

// Token id to word piece; a piece that begins a word starts with "▁" (U+2581).
using CtcVocabulary = std::unordered_map<int64_t, std::string>;

// The text of a token-id sequence: the pieces of the known ids joined (unknown ids skipped,
// the blank included when the vocabulary has it), every "▁" turned into a space, and spaces
// and tabs trimmed at both ends. Line breaks and interior runs of spaces stay.
std::string decodeCtcTokenIds(const std::vector<int64_t>& tokenIds, const CtcVocabulary& vocabulary);

// Greedy CTC decoding: the best id of every frame (ties to the lowest id), runs of one id
// collapsed, blanks dropped; a blank between two equal ids lets both through. An empty frame
// is skipped and does not separate equal ids. A blank id outside the frames never matches.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId);

// The same over a model output of shape [1, T, V] (dimension 0 is not consulted), read through
// its shape, strides and element type. Each frame's best id starts as 0 at negative infinity and
// is replaced only by a strictly greater entry, so NaN never wins. Fewer than three dimensions
// decode to the empty text.
std::string ctcGreedyDecode(const ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, int64_t blankId);

// The frames of a [1, T, V] model output: T from dimension 1, V from dimension 2, entry (t, v)
// at row-major position t x V + v. Empty for fewer than three dimensions.
std::vector<std::vector<float>> ctcFrames(const ml::MultiArray& logProbs);

}  // namespace sonalith
