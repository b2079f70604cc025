#pragma once

class QImage;
class QScreen;

namespace kest {

// One screenshot of `screen` without the pointer, at the pixel size that captureSize() allows.
// A null image when the screen is gone or cannot be read.
QImage captureScreen(QScreen* screen);

}  // namespace kest
