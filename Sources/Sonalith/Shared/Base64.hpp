#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sonalith {

// Strict Base64 of RFC 4648, standard alphabet, padded to a multiple of four characters.
// Anything else — a line break, a space, a character outside the alphabet, missing or
// misplaced padding — makes the text invalid.
// Returns no value for invalid text; an empty text decodes to no bytes.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// The same after dropping every character that is neither in the alphabet nor "=", so text
// wrapped into lines or spaced out decodes as if it were one run.
std::optional<std::vector<uint8_t>> base64DecodeIgnoringUnknownCharacters(std::string_view text);

}  // namespace sonalith
