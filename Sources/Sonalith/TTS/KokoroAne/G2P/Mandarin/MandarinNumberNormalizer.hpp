#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes the Arabic numbers of a Chinese text in hanzi before the text is segmented: dates, a
// bare year, clock times, four currencies, percentages, fractions, decimals and integers, by
// fourteen fixed rules applied in order, each to the whole text. Amounts may group thousands
// with commas (exactly three digits a group): "$1,000" reads 一千美元, while "1,2" stays two
// numbers. Stateless and safe on any thread.
namespace sonalith::MandarinNumberNormalizer {

std::string normalize(std::string_view text);

// 0 reads 零, negatives 负 and the magnitude; 10^16 and more are read digit by digit.
std::string cardinal(int64_t value);

// Digits with at most one "." (and group commas): 3.50 reads 三点五, 007 reads 七.
std::string decimal(std::string_view text);

// Character by character: digits of any script give their hanzi digit, "-" 负, "." 点, and
// everything else is dropped.
std::string digitString(std::string_view text);

}  // namespace sonalith::MandarinNumberNormalizer
