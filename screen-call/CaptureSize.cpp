/*
 * Works out the pixel size for capturing a screen given in points. It scales the point size by the
 * smallest of three factors: one that keeps the area within the pixel budget, one that keeps the
 * longer side within the side limit, and the screen's own backing scale.
 */
#include "screen-call/CaptureSize.hpp"

#include <algorithm>
#include <cmath>

namespace kest {
namespace {

constexpr double maxPixels = 16'000'000;
constexpr double maxSidePixels = 8192;

}  // namespace

PixelSize captureSize(double widthPoints, double heightPoints, double backingScale) {
    // The comparisons are negated so that NaN inputs also give 0 x 0, along with zero and negative
    // ones.
    if (!(widthPoints > 0) || !(heightPoints > 0) || !(backingScale > 0)) return {};
    // For example, 3000 x 2000 points at scale 2 gives byArea = sqrt(16e6 / 6e6) ≈ 1.633 and
    // bySide = min(8192 / 3000, 2) = 2. That yields 4898 x 3265 after truncation, about 15.99
    // million pixels.
    const double byArea = std::sqrt(maxPixels / (widthPoints * heightPoints));
    const double bySide =
        std::min(maxSidePixels / std::max(widthPoints, heightPoints), backingScale);
    const double scale = std::min(byArea, bySide);
    // Truncation rounds toward zero, so the result never goes over either limit.
    return {static_cast<int>(widthPoints * scale), static_cast<int>(heightPoints * scale)};
}

}  // namespace kest
