#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The StyleTTS2 symbol table: 177 symbols whose ids are their positions (0 the pad "$", 1-16
// punctuation, 17-68 the Latin letters, 69-176 IPA symbols, 174 being the apostrophe with
// U+0329), and the mapping of a phoneme string to token ids. Built once on first use; any thread.
namespace sonalith::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space.
inline constexpr std::string_view punctuation = ";:,.!?\u00a1\u00bf\u2014\u2026\"\u00ab\u00bb\u201c\u201d ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
extern const std::string_view ipaLetters;

// The symbols in id order, each one user-perceived character.
const std::vector<std::string>& symbols();
// Symbol (in canonical form) -> id.
const std::unordered_map<std::string, int32_t>& dictionary();
int vocabularySize();

// The ids of the characters of `text` that are symbols (canonically equivalent forms match),
// in order, after id 0 when `prependPad`; other characters are dropped silently.
std::vector<int32_t> encode(std::string_view text, bool prependPad);

}  // namespace sonalith::StyleTTS2TextCleaner
