#pragma once

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <optional>
#include <string_view>

// Reads one syllable written in standard zhuyin (bopomofo letters and a tone mark, as the
// polyphone catalogue's labels are: "ㄒㄧㄥˊ") back into pinyin, so a reading the polyphone
// model picks is spelled, merged and sandhied exactly like a dictionary reading. Pure; safe on
// any thread.
namespace sonalith::MandarinZhuyinSyllable {

// An optional initial, an optional medial (ㄧ ㄨ ㄩ), an optional final, an optional erhua ㄦ,
// and a tone mark: ˊ ˇ ˋ for tones 2 to 4, ˙ (first or last) for tone 5, none for tone 1.
// "ㄒㄧㄥˊ" gives xing 2, "ㄌㄩˇ" lv 3, "ㄐㄩㄢ" juan 1, "ㄓ" zhi 1, "ㄏㄨㄚㄦ" hua 1 with erhua.
// None for text that is not one such syllable.
std::optional<MandarinPinyinNormalizer::Syllable> parse(std::string_view label);

}  // namespace sonalith::MandarinZhuyinSyllable
