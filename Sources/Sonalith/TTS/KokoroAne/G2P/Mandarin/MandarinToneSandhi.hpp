#pragma once

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <vector>

// Tone sandhi on one stretch of syllables, by letters and tones alone.
namespace sonalith::MandarinToneSandhi {

// First "bu4" before a fourth tone becomes bu2, and "yi1" becomes yi4 before tones 1 to 3 and
// yi2 before tone 4, each decided on the tones as they were; then in every run of two or more
// third tones all but the last become tone 2 (ni3 hao3 -> ni2 hao3).
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

// Every maximal run of two or more tone-3 syllables in [begin, end) keeps tone 3 only on its last.
void applyThirdToneRuns(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, size_t begin, size_t end);

}  // namespace sonalith::MandarinToneSandhi
