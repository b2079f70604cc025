/*
 * Folds erhua "er" syllables into the syllable before them, in place, optionally limited to
 * syllables flagged as foldable.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"

namespace sonalith::MandarinErhua {

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    // Without flags every syllable counts as foldable.
    merge(syllables, std::vector<bool>(syllables.size(), true));
}

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<bool>& mayFold) {
    if (syllables.size() < 2) return;
    // Walks from the last syllable down. After a merge it steps back two, past the syllable just
    // marked. Breaking when k < 2 stops the unsigned index from wrapping below zero.
    for (size_t k = syllables.size() - 1; k >= 1;) {
        const std::string& previous = syllables[k - 1].base;
        // A syllable beyond the end of mayFold counts as foldable.
        const bool folds = k >= mayFold.size() || mayFold[k];
        if (folds && syllables[k].base == "er" && !previous.empty() && previous != "er") {
            syllables[k - 1].erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(k));
            if (k < 2) break;
            k -= 2;
        } else {
            --k;
        }
    }
}

}  // namespace sonalith::MandarinErhua
