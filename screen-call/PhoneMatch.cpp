/*
 * Unites two normalised rectangles by taking the outer edges on each axis: for example, (0, 0,
 * 0.2, 0.1) and (0.5, 0.3, 0.1, 0.1) give (0, 0, 0.6, 0.4).
 */
#include "screen-call/PhoneMatch.hpp"

#include <algorithm>

namespace kest {

NormalizedRect NormalizedRect::united(const NormalizedRect& other) const {
    const double left = std::min(minX(), other.minX());
    const double bottom = std::min(minY(), other.minY());
    const double right = std::max(maxX(), other.maxX());
    const double top = std::max(maxY(), other.maxY());
    return {left, bottom, right - left, top - bottom};
}

}  // namespace kest
