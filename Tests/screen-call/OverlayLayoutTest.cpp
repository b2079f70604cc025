/*
 * Checks OverlayLayout::make, which takes the screen size in points, the picture size in pixels
 * and the numbers' normalised boxes, and lays out the title, hint, cancel button, picture, number
 * frames and scrolling list. Rectangles count y upward from the bottom, as the inParentOfHeight
 * flip test shows. It also checks the fixed strings OverlayText builds for headers, rows, tooltips
 * and the hint.
 */
#include "screen-call/OverlayLayout.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <vector>

namespace kest {
namespace {

struct WidthCase {
    const char* name;
    double screenWidth;
    double listWidth;
    double titleWidth;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.name;
}

class OverlayWidthTest : public ::testing::TestWithParam<WidthCase> {};

// The list width here is 0.32 of the screen capped at 340: 1000 gives 320, 300 gives 96, and 1512
// gives 340. The title width is the screen width less 180, but never under 180: 1000 gives 820,
// 1512 gives 1332, and 300 gives 180. The list's right edge stays 20 from the screen's.
TEST_P(OverlayWidthTest, listAndTitleFollowTheScreenWidth) {
    const WidthCase& c = GetParam();
    const OverlayLayout layout = OverlayLayout::make(c.screenWidth, 800, 1600, 900, {});
    EXPECT_DOUBLE_EQ(layout.listWidth, c.listWidth);
    EXPECT_DOUBLE_EQ(layout.title.width, c.titleWidth);
    EXPECT_DOUBLE_EQ(layout.scrollView.width, c.listWidth);
    EXPECT_DOUBLE_EQ(layout.scrollView.x, c.screenWidth - c.listWidth - 20);
}

INSTANTIATE_TEST_SUITE_P(Screens, OverlayWidthTest,
                         ::testing::Values(WidthCase{"thousandPoints", 1000, 320, 820},
                                           WidthCase{"capAt340", 1512, 340, 1332},
                                           WidthCase{"narrowKeepsTitle180", 300, 96, 180}),
                         [](const auto& info) { return std::string(info.param.name); });

// On 1280 x 800, the cancel button's right edge is 24 from the screen's (1166 + 90 = 1256), and
// the title's top is 14 below the screen top (756 + 30 = 786). The hint sits 8 above the bottom
// and spans 1280 - 48. The list runs from 58 to 738.
TEST(OverlayLayoutTest, fixedControlsHangFromTheEdges) {
    const OverlayLayout layout = OverlayLayout::make(1280, 800, 1600, 900, {});
    EXPECT_EQ(layout.title, (LayoutRect{24, 756, 1100, 30}));
    EXPECT_EQ(layout.hint, (LayoutRect{24, 8, 1232, 42}));
    EXPECT_EQ(layout.cancelButton, (LayoutRect{1166, 756, 90, 30}));
    EXPECT_EQ(layout.scrollView, (LayoutRect{920, 58, 340, 680}));
}

// The scale is the smaller of 876 / 1600 = 0.5475 and 680 / 900. That gives 876 x 492.75, centred
// vertically. For 400 x 1360 the scales are 2.19 and 0.5, so the height binds and the picture is
// 200 x 680, centred across.
TEST(OverlayLayoutTest, pictureIsFittedAndCentredInItsArea) {
    // Area 876 x 680: the width binds, at 0.5475 points a pixel.
    const OverlayLayout wide = OverlayLayout::make(1280, 800, 1600, 900, {});
    EXPECT_EQ(wide.pictureArea, (LayoutRect{24, 58, 876, 680}));
    EXPECT_DOUBLE_EQ(wide.picture.x, 24);
    EXPECT_DOUBLE_EQ(wide.picture.width, 876);
    EXPECT_DOUBLE_EQ(wide.picture.height, 492.75);
    EXPECT_DOUBLE_EQ(wide.picture.y, 58 + (680 - 492.75) / 2);
    // A tall picture: the height binds.
    const OverlayLayout tall = OverlayLayout::make(1280, 800, 400, 1360, {});
    EXPECT_DOUBLE_EQ(tall.picture.height, 680);
    EXPECT_DOUBLE_EQ(tall.picture.width, 200);
    EXPECT_DOUBLE_EQ(tall.picture.x, 24 + (876 - 200) / 2.0);
    EXPECT_DOUBLE_EQ(tall.picture.y, 58);
}

// The box fractions scale by the fitted picture size. The frame then grows 3 points on every side,
// so each dimension gains 6.
TEST(OverlayLayoutTest, frameLiesThreePointsOutsideTheScaledBox) {
    // 1600 x 900 pixels in an area of 876 x 680: the picture frame is 876 x 492.75.
    const NormalizedRect box{0.25, 0.5, 0.125, 0.0625};
    const OverlayLayout layout = OverlayLayout::make(1280, 800, 1600, 900, {box});
    ASSERT_EQ(layout.numberFrames.size(), 1U);
    const LayoutRect& p = layout.picture;
    const LayoutRect& frame = layout.numberFrames[0];
    EXPECT_DOUBLE_EQ(frame.x, p.x + 876 * 0.25 - 3);
    EXPECT_DOUBLE_EQ(frame.y, p.y + 492.75 * 0.5 - 3);
    EXPECT_DOUBLE_EQ(frame.width, 876 * 0.125 + 6);
    EXPECT_DOUBLE_EQ(frame.height, 492.75 * 0.0625 + 6);
}

// The document is at least as tall as the scroll view and 16 narrower (340 - 16 = 324). The header
// ends 8 below the document top (680 - 8 = 672). Rows step down 104 at a time, each button 5 below
// its label.
TEST(OverlayLayoutTest, fewRowsFillTheScrollViewFromTheTop) {
    const OverlayLayout layout =
        OverlayLayout::make(1280, 800, 1600, 900, std::vector<NormalizedRect>(2));
    EXPECT_EQ(layout.documentView, (LayoutRect{0, 0, 324, 680}));
    EXPECT_EQ(layout.header, (LayoutRect{8, 622, 308, 50}));
    EXPECT_EQ(layout.rowLabels, (std::vector<LayoutRect>{{8, 557, 308, 44}, {8, 453, 308, 44}}));
    EXPECT_EQ(layout.rowButtons, (std::vector<LayoutRect>{{8, 518, 308, 34}, {8, 414, 308, 34}}));
    EXPECT_DOUBLE_EQ(layout.scrollY, 0);
}

// Nine rows make a 9 * 104 + 64 = 1000 point document. Scrolling by 1000 - 680 = 320 shows its top
// first.
TEST(OverlayLayoutTest, manyRowsGrowTheDocumentAndStartAtItsTop) {
    const OverlayLayout layout =
        OverlayLayout::make(1280, 800, 1600, 900, std::vector<NormalizedRect>(9));
    EXPECT_DOUBLE_EQ(layout.documentView.height, 9 * 104 + 64);
    EXPECT_DOUBLE_EQ(layout.scrollY, 9 * 104 + 64 - 680);
    EXPECT_DOUBLE_EQ(layout.rowButtons.back().y, 6);  // the last row sits at the bottom
    EXPECT_DOUBLE_EQ(layout.header.y + layout.header.height, layout.documentView.height - 8);
}

TEST(OverlayLayoutTest, flipsIntoTopLeftCoordinates) {
    // 680 - 518 - 34 = 128: the distance from the parent's top to the rectangle's top.
    EXPECT_EQ((LayoutRect{8, 518, 308, 34}.inParentOfHeight(680)), (LayoutRect{8, 128, 308, 34}));
}

// Every non-zero count uses "numbers", even 1. Zero gives a separate message with no disclaimer
// line.
TEST(OverlayTextTest, headerUsesThePluralForEveryCount) {
    EXPECT_EQ(OverlayText::header(1),
              "1 numbers \u00B7 current screen\nNearby text is context, not a verified identity.");
    EXPECT_EQ(OverlayText::header(12),
              "12 numbers \u00B7 current screen\nNearby text is context, not a verified identity.");
    EXPECT_EQ(OverlayText::header(0), "No numbers found. Try enlarging the text.");
}

// An empty context shows "No nearby label" in the row label. In the accessibility label it leaves
// a trailing ", ".
TEST(OverlayTextTest, rowsAndButtonsNameTheNumber) {
    const PhoneMatch sales{"+1 (415) 555-0142", "Sales - San Francisco", "Sales", {}};
    const PhoneMatch bare{"555 0142 99", "", "Phone", {}};
    EXPECT_EQ(OverlayText::rowLabel(sales), "Sales \u00B7 Sales - San Francisco");
    EXPECT_EQ(OverlayText::rowLabel(bare), "Phone \u00B7 No nearby label");
    EXPECT_EQ(OverlayText::frameToolTip(sales), "Open +1 (415) 555-0142 in Kest");
    EXPECT_EQ(OverlayText::frameAccessibilityLabel(sales), "Open +1 (415) 555-0142 in Kest dialer");
    EXPECT_EQ(OverlayText::rowAccessibilityLabel(sales),
              "Open +1 (415) 555-0142 in Kest, Sales - San Francisco");
    EXPECT_EQ(OverlayText::rowAccessibilityLabel(bare), "Open 555 0142 99 in Kest, ");
}

TEST(OverlayTextTest, hintNamesThisComputer) {
    EXPECT_STREQ(OverlayText::hint,
                 "Select a highlighted number, then check it in Kest before calling. Esc cancels. "
                 "This snapshot stays on this computer.");
}

}  // namespace
}  // namespace kest
