#pragma once

#include <vector>

#include "screen-call/OverlayLayout.hpp"
#include "screen-call/PhoneMatch.hpp"

class QImage;
class QPushButton;
class QScrollArea;

namespace kest {

class ScanWindow;

// The controls of a built overlay that the application connects to its handlers. Every number
// button carries the index of its match in the property "tag": first the frames over the picture,
// then the list buttons.
struct OverlayContent {
    QPushButton* cancelButton = nullptr;
    std::vector<QPushButton*> numberButtons;
    QScrollArea* list = nullptr;

    // Fills `window` (already sized to `layout`'s screen) with the title, hint, Cancel button,
    // the picture scaled into its frame, a green frame over every number and the list column.
    static OverlayContent build(ScanWindow& window, const QImage& picture,
                                const std::vector<PhoneMatch>& matches,
                                const OverlayLayout& layout);
};

}  // namespace kest
