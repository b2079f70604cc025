#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace sonalith::MandarinToneSandhi {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// The tone "bu4" or "yi1" takes before a syllable of tone `nextTone`, or none for no change.
std::optional<int> buYiTone(const Syllable& syllable, int nextTone) {
    if (syllable.base == "bu" && syllable.tone == 4 && nextTone == 4) return 2;
    if (syllable.base == "yi" && syllable.tone == 1) {
        if (nextTone >= 1 && nextTone <= 3) return 4;
        if (nextTone == 4) return 2;
    }
    return std::nullopt;
}

}  // namespace

void applyThirdToneRuns(std::vector<Syllable>& syllables, size_t begin, size_t end) {
    size_t runStart = begin;
    for (size_t i = begin; i <= end; ++i) {
        if (i < end && syllables[i].tone == 3) continue;
        // [runStart, i) is a run of third tones.
        for (size_t j = runStart; i >= runStart + 2 && j + 1 < i; ++j) syllables[j].tone = 2;
        runStart = i + 1;
    }
}

void apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    std::vector<int> tones;
    tones.reserve(syllables.size());
    for (const Syllable& syllable : syllables) tones.push_back(syllable.tone);
    for (size_t i = 0; i + 1 < syllables.size(); ++i) {
        const Syllable before{syllables[i].base, tones[i], syllables[i].erhua};
        if (const std::optional<int> tone = buYiTone(before, tones[i + 1])) syllables[i].tone = *tone;
    }
    applyThirdToneRuns(syllables, 0, syllables.size());
}

}  // namespace sonalith::MandarinToneSandhi
