#pragma once

#include <string>

namespace sonalith::testsupport {

// `depth` arrays, one inside the next: "[[[]]]" for 3. A hundred thousand levels is two hundred
// kilobytes, enough to overflow the stack of any code that recurses once per level.
inline std::string nestedArrays(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// A JSON object whose member "ignored" holds `depth` nested arrays, followed by `rest` (the
// members a reader does look at, without braces). A reader that passes over unknown keys must
// still refuse it rather than crash.
inline std::string deeplyNestedUnderIgnoredKey(int depth, const std::string& rest = {}) {
    return "{\"ignored\": " + nestedArrays(depth) + (rest.empty() ? "" : ", " + rest) + "}";
}

// Deep enough to overflow the stack of any code that recurses once per level.
inline constexpr int stackBreakingDepth = 100000;

}  // namespace sonalith::testsupport
