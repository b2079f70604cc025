#pragma once

#include <limits>

namespace sonalith::testsupport {

// Non-finite inputs for tables of edge cases. They live here once because an executable's test
// files are compiled several to a translation unit, where a copy in each file would clash.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();
inline constexpr float kNaNFloat = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInfinityFloat = std::numeric_limits<float>::infinity();

}  // namespace sonalith::testsupport
