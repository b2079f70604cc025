#pragma once

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <string>
#include <vector>

namespace sonalith::rescorerfixtures {

// The tiny CTC set's ids of "Kubernetes" ("▁ku ber net es") and of its continuing form ("ku ber net es").
inline const std::vector<int64_t> kKubernetesIds{28, 29, 30, 31};
inline const std::vector<int64_t> kKubernetesContinuingIds{40, 29, 30, 31};

// Seconds per encoder frame of the tiny set, and the rescorer's comparison margin in seconds.
inline constexpr double kFrame = 0.08;
inline constexpr double kMargin = 0.5;

// A rescorer over `terms` with the tiny set's tokenizer and a spotter without models (the passes
// only read log-probabilities they are given).
VocabularyRescorer tinyRescorer(std::vector<CustomVocabularyTerm> terms, bool useBKTree = false,
                                VocabularyRescorer::Config config = {});

// A term with CTC token ids and, optionally, aliases and its own similarity floor.
CustomVocabularyTerm termWithIds(const std::string& text, std::vector<int64_t> ids,
                                 std::optional<std::vector<std::string>> aliases = std::nullopt,
                                 std::optional<float> minSimilarity = std::nullopt);

// Log-probabilities of the tiny set whose frame k peaks at `ids[k]` (the blank for -1), followed
// by `trailingBlanks` blank frames.
LogProbMatrix framesOf(const std::vector<int>& ids, size_t trailingBlanks = 0);

// Word timings of consecutive words, each `wordSeconds` long, the first starting at `start`.
std::vector<VocabularyRescorer::WordTiming> wordsAt(const std::vector<std::string>& words, double start,
                                                    double wordSeconds);

}  // namespace sonalith::rescorerfixtures
