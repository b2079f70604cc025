#pragma once

#include <string>
#include <string_view>

namespace kest {

// Replaces each malformed UTF-8 sequence by U+FFFD (maximal subparts, as Unicode recommends).
std::string repairUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);

}  // namespace kest
