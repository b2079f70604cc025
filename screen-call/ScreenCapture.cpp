/*
 * Grabs one screen and returns it at the pixel size that captureSize() computes. It gives a null
 * image when the screen has gone, when that size is empty or when the grab fails.
 */
#include "screen-call/ScreenCapture.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include "screen-call/CaptureSize.hpp"

namespace kest {

QImage captureScreen(QScreen* screen) {
    if (screen == nullptr || !QGuiApplication::screens().contains(screen)) return {};
    const QRect frame = screen->geometry();
    const PixelSize size = captureSize(frame.width(), frame.height(), screen->devicePixelRatio());
    if (size.width <= 0 || size.height <= 0) return {};
    // Window 0 with no area given is the whole of this screen.
    QImage shot = screen->grabWindow(0).toImage();
    if (shot.isNull()) return {};
    // Any grab of another size is stretched to exactly the computed size, without keeping the
    // aspect ratio.
    if (shot.width() != size.width || shot.height() != size.height) {
        shot =
            shot.scaled(size.width, size.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // The ratio is reset so that later measurements count one image pixel as one unit.
    shot.setDevicePixelRatio(1);
    return shot;
}

}  // namespace kest
