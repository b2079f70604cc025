#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonalith {

// Integers as US English words by the CLDR English spell-out rules ("en_US_POSIX"): "zero",
// "twenty-one", "one hundred one" (no "and"), "minus five"; from 10^18 on, in either sign, the
// magnitude is written in digits with comma grouping ("1,000,000,000,000,000,000").
//
// One shared rule-based formatter behind a lock: safe from any thread. Negative numbers are
// spelled from their magnitude in unsigned arithmetic, so INT64_MIN is read like any other.
namespace SpellOutFormatter {

// The words for `value`, or none when the formatter could not be made or gave nothing.
std::optional<std::string> spellOut(int64_t value);

}  // namespace SpellOutFormatter
}  // namespace sonalith
