#pragma once

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <string>
#include <utility>
#include <vector>

// Tone sandhi that knows the words of a stretch and their part-of-speech tags. Nothing in the
// engine calls it; it is offered to callers that segment and tag text themselves.
namespace sonalith::MandarinToneSandhiPOS {

// Half-open index range [first, second) into the syllable list.
using WordRange = std::pair<int, int>;

// bu/yi sandhi with the A-bu-A question pattern kept at bu4 and a lone numeral yi1 (tag "m")
// kept at tone 1; then third-tone sandhi inside each word and across each word boundary.
// Ranges outside the syllable list are ignored (clipped), a word without a tag counts as
// untagged, and extra tags are unused: malformed input never touches memory outside the list.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
           const std::vector<std::string>& tags);

}  // namespace sonalith::MandarinToneSandhiPOS
