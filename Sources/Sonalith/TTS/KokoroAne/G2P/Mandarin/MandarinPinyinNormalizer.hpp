#pragma once

#include <optional>
#include <string>
#include <string_view>

// One pinyin syllable, and the two ways Mandarin text spells one: tone marks (as the pinyin
// dictionary stores readings, "zhōng") and a trailing tone digit (as users write custom
// lexicons, "zhong1"). Pure functions over constant tables; safe on any thread.
namespace sonalith::MandarinPinyinNormalizer {

struct Syllable {
    std::string base;     // letters without tone; "v" stands for ü ("lv")
    int tone = 5;         // 1 to 4, 5 for the neutral tone
    bool erhua = false;   // an "er" syllable has been folded into this one

    bool operator==(const Syllable&) const = default;
};

// Tone marks become plain letters (ü becomes "v"); the last mark sets the tone, no mark gives
// tone 5. Nothing is lower-cased and no character is rejected: "Hǎo" gives base "Hao", tone 3.
Syllable normalize(std::string_view pinyin);

// Letters (any case, "ü" or "v" for ü) and one final ASCII digit 1 to 5: "Lv4" gives base "lv",
// tone 4. None for anything else ("zhong", "zhong6", "zhōng1", the empty text).
std::optional<Syllable> parseDigitForm(std::string_view pinyin);

// "zhong1", "lv4": the base followed by the tone in decimal (for log lines).
std::string digitForm(const Syllable& syllable);

}  // namespace sonalith::MandarinPinyinNormalizer
