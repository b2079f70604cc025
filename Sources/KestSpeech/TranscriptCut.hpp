#pragma once

#include <cstddef>
#include <string>

namespace kest {

inline constexpr size_t transcriptCharacterLimit = 16'000;

// The first `limit` user-perceived characters (extended grapheme clusters) of a UTF-8 text:
// a letter with its combining marks, or an emoji sequence, counts as one and is never split.
// A shorter text comes back whole.
std::string cutToCharacters(const std::string& text, size_t limit);

}  // namespace kest
