#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "screen-call/PhoneMatch.hpp"

namespace kest {

// A rectangle in points inside the view that holds it, origin at the view's lower-left corner,
// y upward. `inParentOfHeight` turns it into top-left-origin coordinates for the toolkit.
struct LayoutRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    // The same rectangle measured from the parent's top edge downward.
    LayoutRect inParentOfHeight(double parentHeight) const;

    bool operator==(const LayoutRect&) const = default;
};

// Where every part of the overlay goes on a screen of `screenWidth` x `screenHeight` points, for
// a picture of the given pixel size and the boxes of the offered numbers. Rectangles of the
// title, hint, Cancel button, picture, number frames and scroll view are in the window's content
// view; those of the header and the rows are in the scroll view's document view.
struct OverlayLayout {
    double screenWidth = 0;
    double screenHeight = 0;
    double listWidth = 0;
    LayoutRect title;
    LayoutRect hint;
    LayoutRect cancelButton;
    LayoutRect pictureArea;
    LayoutRect picture;
    std::vector<LayoutRect> numberFrames;
    LayoutRect scrollView;
    LayoutRect documentView;
    LayoutRect header;
    std::vector<LayoutRect> rowLabels;
    std::vector<LayoutRect> rowButtons;
    // The document point shown at the scroll view's lower-left corner, so that the header and
    // the first rows are in view.
    double scrollY = 0;

    static OverlayLayout make(double screenWidth, double screenHeight, int pictureWidthPixels,
                              int pictureHeightPixels, const std::vector<NormalizedRect>& boxes);
};

// The texts of the overlay.
struct OverlayText {
    static constexpr const char* windowTitle = "Call from screen";
    static constexpr const char* hint =
        "Select a highlighted number, then check it in Kest before calling. Esc cancels. This "
        "snapshot stays on this computer.";
    static constexpr const char* cancel = "Cancel";

    static std::string header(std::size_t matchCount);
    static std::string rowLabel(const PhoneMatch& match);
    static std::string frameToolTip(const PhoneMatch& match);
    static std::string frameAccessibilityLabel(const PhoneMatch& match);
    static std::string rowAccessibilityLabel(const PhoneMatch& match);
};

}  // namespace kest
