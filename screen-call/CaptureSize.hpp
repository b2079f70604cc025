#pragma once

namespace kest {

struct PixelSize {
    int width = 0;
    int height = 0;

    bool operator==(const PixelSize&) const = default;
};

// The pixel size at which a screen of `widthPoints` x `heightPoints` with `backingScale` pixels
// per point is captured: at most 16,000,000 pixels, at most 8192 on a side, and never more
// pixels per point than the screen has. A screen without area gives 0 x 0.
PixelSize captureSize(double widthPoints, double heightPoints, double backingScale);

}  // namespace kest
