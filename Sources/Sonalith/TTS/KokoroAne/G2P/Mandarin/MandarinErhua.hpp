#pragma once

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <vector>

namespace sonalith::MandarinErhua {

// Folds every "er" syllable (any tone, whatever character it came from) into the syllable before
// it, unless that one is empty or itself "er": hua1 er2 becomes hua1 with erhua set. The walk
// runs backwards and skips the syllable it merged into, so [a, er, er] gives [a+er, er].
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

// As above, but only the "er" syllables marked in `mayFold` (one flag per syllable) fold: a
// reading of 二, 而 or 耳 is a syllable of its own, only 儿 is the erhua suffix.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<bool>& mayFold);

}  // namespace sonalith::MandarinErhua
