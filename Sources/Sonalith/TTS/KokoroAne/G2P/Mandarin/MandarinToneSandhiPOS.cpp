/*
 * Applies bu/yi and third-tone sandhi to a syllable list, guided by caller-given word ranges and
 * part-of-speech tags. apply runs the bu/yi pass first, which maps each syllable to its word so
 * that a lone numeral yi can be spotted. It then runs the third-tone pass, which works inside each
 * word and then across each pair of words that are neighbours in the list. Every range goes
 * through clipped before it indexes the syllables.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <algorithm>
#include <optional>

namespace sonalith::MandarinToneSandhiPOS {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// The part of a word's range that lies inside a list of `count` syllables; empty when none does.
WordRange clipped(const WordRange& word, size_t count) {
    // Clamping the end to at least the clamped start turns a reversed or wholly outside range into
    // an empty one: {5, 1} over 4 syllables gives {4, 4}, and {-2, 3} over 2 gives {0, 2}.
    const int limit = static_cast<int>(count);
    const int first = std::clamp(word.first, 0, limit);
    const int second = std::clamp(word.second, first, limit);
    return {first, second};
}

bool isLoneNumeral(const std::optional<size_t>& word, const std::vector<WordRange>& words,
                   const std::vector<std::string>& tags) {
    if (!word) return false;
    const WordRange& range = words[*word];
    // The unclipped range must span exactly one index, and a word with no tag at its position
    // never counts as a numeral.
    const bool hasOneIndex = static_cast<long>(range.second) - range.first == 1;
    return hasOneIndex && *word < tags.size() && tags[*word] == "m";
}

void applyBuYiSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                     const std::vector<std::string>& tags) {
    // wordOf holds, for each syllable, the last word whose clipped range covers it; syllables
    // outside every word stay empty and are never lone numerals.
    std::vector<std::optional<size_t>> wordOf(syllables.size());
    for (size_t w = 0; w < words.size(); ++w) {
        const WordRange range = clipped(words[w], syllables.size());
        for (int i = range.first; i < range.second; ++i) wordOf[static_cast<size_t>(i)] = w;
    }
    for (size_t j = 0; j + 1 < syllables.size(); ++j) {
        Syllable& current = syllables[j];
        // Syllable j+1 has not had its own step yet, so each choice sees the next syllable's
        // original tone.
        const int nextTone = syllables[j + 1].tone;
        if (current.base == "bu" && current.tone == 4 && nextTone == 4) {
            // A-bu-A: when the syllables on both sides of bu share a base (shi bu shi), bu keeps
            // tone 4.
            const bool isQuestion = j > 0 && syllables[j - 1].base == syllables[j + 1].base;
            if (!isQuestion) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1) {
            if (isLoneNumeral(wordOf[j], words, tags)) continue;
            if (nextTone >= 1 && nextTone <= 3) current.tone = 4;
            else if (nextTone == 4) current.tone = 2;
        }
    }
}

void applyThirdToneSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words) {
    for (const WordRange& word : words) {
        const WordRange range = clipped(word, syllables.size());
        MandarinToneSandhi::applyThirdToneRuns(syllables, static_cast<size_t>(range.first),
                                               static_cast<size_t>(range.second));
    }
    // This pass reads tones the in-word pass already changed: for words [mai3][hao3 jiu3], hao
    // becomes 2 first, so mai3 no longer meets a third tone and stays 3.
    for (size_t i = 1; i < words.size(); ++i) {
        const WordRange left = clipped(words[i - 1], syllables.size());
        const WordRange right = clipped(words[i], syllables.size());
        if (left.first == left.second || right.first == right.second) continue;
        Syllable& last = syllables[static_cast<size_t>(left.second - 1)];
        if (last.tone == 3 && syllables[static_cast<size_t>(right.first)].tone == 3) last.tone = 2;
    }
}

}  // namespace

void apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words, const std::vector<std::string>& tags) {
    // Fewer than two syllables leave no pair for either rule to act on.
    if (syllables.size() < 2) return;
    applyBuYiSandhi(syllables, words, tags);
    applyThirdToneSandhi(syllables, words);
}

}  // namespace sonalith::MandarinToneSandhiPOS
