#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Short pieces of text as the English words a speaker says for them, by the interpret-as values
// of the SSML say-as element: "cardinal"/"number", "ordinal", "digits", "characters"/"spell-out",
// "date" (with a format such as "mdy" or "dmy"), "time", "telephone" and "fraction".
//
// Words are lower case except month names. Content that a reading cannot read comes back
// unchanged (trimmed), and an unknown interpret-as value returns the content exactly as passed
// in, so a caller can always use the result. Stateless; safe from any thread.
namespace SayAsInterpreter {

// The words for `content` read as `interpretAs` (lower-cased and trimmed before matching).
// `format` matters only for "date"; none means "mdy".
std::string interpret(std::string_view content, std::string_view interpretAs,
                      std::optional<std::string_view> format = std::nullopt);

// "first" ... "nineteenth" for 1 to 19, else the cardinal words with an ordinal ending
// ("twentieth", "twenty-first", "one hundred eleventh", "zeroth").
std::string ordinalWord(int64_t number);

// The year words of `year`: "nineteen eighty-four", "nineteen oh five", "nineteen hundred",
// "two thousand seven"; thousands and years outside 1000 to 9999 as cardinals.
std::string yearWords(int64_t year);

}  // namespace SayAsInterpreter
}  // namespace sonalith
