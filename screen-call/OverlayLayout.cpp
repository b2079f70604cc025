/*
 * Computes every overlay rectangle in points, using y-up coordinates inside the parent of each
 * rectangle, and builds the overlay's strings. make lays out the heading and Cancel button along
 * the top, a picture area on the left and a list column on the right. The screenshot is fitted
 * into the picture area, and each normalised number box is mapped onto the fitted picture with a
 * small outset. List rows are stacked down from the top of a document that is at least as tall as
 * the scroll view. OverlayContent turns these rectangles into toolkit coordinates with
 * inParentOfHeight.
 */
#include "screen-call/OverlayLayout.hpp"

#include <algorithm>

namespace kest {
namespace {

// Height of one list row in points, the space kept above the first row for the header, and the
// margin added on each side of a number frame.
constexpr double rowHeight = 104;
constexpr double headerSpace = 64;
constexpr double frameOutset = 3;

// Fits the picture into the area while keeping its aspect ratio, then centres it. For example,
// 1600 x 900 pixels in an 800 x 600 area gives scale min(0.5, 0.667) = 0.5, so 800 x 450 with 75
// points spare above and below. A picture with no pixels gives a zero-size rectangle at the centre
// of the area.
LayoutRect pictureFrame(const LayoutRect& area, int pixelWidth, int pixelHeight) {
    if (pixelWidth <= 0 || pixelHeight <= 0) return {area.midX(), area.midY(), 0, 0};
    const double scale = std::min(area.width / pixelWidth, area.height / pixelHeight);
    const double shownWidth = scale * pixelWidth;
    const double shownHeight = scale * pixelHeight;
    return {area.midX() - shownWidth / 2, area.midY() - shownHeight / 2, shownWidth, shownHeight};
}

// Normalised boxes and layout rectangles both use y upward, so the mapping is a plain scale and
// offset with no flip. A box at x 0.5, width 0.1 on an 800-wide picture at x 24 starts at 424 - 3
// = 421 and is 86 wide.
LayoutRect frameOverNumber(const LayoutRect& picture, const NormalizedRect& box) {
    return {picture.x + picture.width * box.minX() - frameOutset,
            picture.y + picture.height * box.minY() - frameOutset,
            picture.width * box.width + 2 * frameOutset,
            picture.height * box.height + 2 * frameOutset};
}

}  // namespace

LayoutRect LayoutRect::inParentOfHeight(double parentHeight) const {
    // The top edge y + height, measured from the parent's top, becomes the new y. For example, y 8
    // with height 42 in a parent 900 high gives 850.
    return {x, parentHeight - (y + height), width, height};
}

OverlayLayout OverlayLayout::make(double screenWidth, double screenHeight, int pictureWidthPixels,
                                  int pictureHeightPixels,
                                  const std::vector<NormalizedRect>& boxes) {
    const double w = screenWidth;
    const double h = screenHeight;
    OverlayLayout layout;
    layout.screenWidth = w;
    layout.screenHeight = h;
    // The title width never drops below 180, even on screens narrower than 360 points.
    layout.title = {24, h - 44, std::max(w - 180, 180.0), 30};
    layout.hint = {24, 8, w - 48, 42};
    layout.cancelButton = {w - 114, h - 44, 90, 30};
    // The list takes 32% of the width, capped at 340. At 800 points that is 256; at 1440 points
    // the cap applies.
    const double list = std::min(0.32 * w, 340.0);
    layout.listWidth = list;
    // The picture area ends at w - list - 40, leaving a 20-point gap before the scroll view, which
    // starts at w - list - 20 and ends 20 points from the right edge.
    layout.pictureArea = {24, 58, w - list - 64, h - 120};
    layout.picture = pictureFrame(layout.pictureArea, pictureWidthPixels, pictureHeightPixels);
    for (const NormalizedRect& box : boxes) {
        layout.numberFrames.push_back(frameOverNumber(layout.picture, box));
    }

    layout.scrollView = {w - list - 20, 58, list, h - 120};
    const double count = static_cast<double>(boxes.size());
    // The document is never shorter than the scroll view, so with few rows it does not scroll and
    // the rows stay at its top.
    const double documentHeight =
        std::max(layout.scrollView.height, count * rowHeight + headerSpace);
    const double innerWidth = list - 16;
    layout.documentView = {0, 0, innerWidth, documentHeight};
    layout.header = {8, documentHeight - 58, innerWidth - 16, 50};
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        // Rows stack downward from the top in y-up coordinates. With a document 600 high, row 0
        // has base 432, its button spans 438 to 472 and its label 477 to 521. The header sits
        // above them at 542 to 592.
        const double base = documentHeight - headerSpace - static_cast<double>(i + 1) * rowHeight;
        layout.rowLabels.push_back({8, base + 45, innerWidth - 16, 44});
        layout.rowButtons.push_back({8, base + 6, innerWidth - 16, 34});
    }
    // Scrolling to the document's height minus the view's height brings the top into view; with a
    // short document this is 0.
    layout.scrollY = std::max(documentHeight - layout.scrollView.height, 0.0);
    return layout;
}

std::string OverlayText::header(std::size_t matchCount) {
    // With no matches, the header explains that nothing was found instead of showing a count of 0.
    if (matchCount == 0) return "No numbers found. Try enlarging the text.";
    return std::to_string(matchCount) +
           " numbers \u00B7 current screen\nNearby text is context, not a verified identity.";
}

std::string OverlayText::rowLabel(const PhoneMatch& match) {
    return match.kind + " \u00B7 " + (match.context.empty() ? "No nearby label" : match.context);
}

std::string OverlayText::frameToolTip(const PhoneMatch& match) {
    return "Open " + match.number + " in Kest";
}

std::string OverlayText::frameAccessibilityLabel(const PhoneMatch& match) {
    return "Open " + match.number + " in Kest dialer";
}

std::string OverlayText::rowAccessibilityLabel(const PhoneMatch& match) {
    // An empty context still gets the ", " separator, so the label ends in a comma.
    return "Open " + match.number + " in Kest, " + match.context;
}

}  // namespace kest
