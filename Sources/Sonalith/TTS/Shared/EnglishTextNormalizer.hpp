#pragma once

#include <string>
#include <string_view>

namespace sonalith {

// Digits in English text as words, before the text is turned into phonemes: clock times with
// a.m. or p.m. ("7:05 pm" -> "seven oh five p m"), decimals ("3.14" -> "three point one four"),
// ordinals with their right suffix ("21st" -> "twenty first"), digit strings with a leading zero
// ("007" -> "zero zero seven") and cardinals ("42" -> "forty two"). A "-" right before a cardinal
// or decimal, at the start or after white space or an opening bracket, reads "minus".
//
// Digits inside words, version strings, comma-grouped numbers and colon- or dot-separated
// sequences are left alone, and so is any stretch the words cannot be had for (10^18 and
// more, beyond 64 bits, an ordinal with the wrong suffix). Nothing else changes: no case, no
// trimming, no white space. Stateless; safe from any thread.
namespace EnglishTextNormalizer {

std::string normalize(std::string_view text);

}  // namespace EnglishTextNormalizer
}  // namespace sonalith
