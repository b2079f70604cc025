/*
 * Draws a fixed picture of five text lines with known telephone numbers and judges the matches
 * recognised from it. syntheticImage places each line of the pictureLines table with the system
 * font at 36 pixels. selfTestPassed then checks the matches against those lines by their digits,
 * kinds, contexts and boxes, so the table and the expected digit strings must change together.
 */
#include "screen-call/TestPicture.hpp"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <string>

namespace kest {
namespace {

constexpr int pictureWidth = 1600;
constexpr int pictureHeight = 900;
constexpr int textX = 100;
constexpr int fontPixels = 36;

struct PictureLine {
    int y;  // of the text's lower-left corner, from the picture's bottom edge upward
    const char* text;
};

// Each y counts up from the bottom edge, so the lines run top to bottom in the order listed, 110
// pixels apart.
constexpr PictureLine pictureLines[] = {
    {730, "Contact our team"},
    {620, "Sales - San Francisco: +1 (415) 555-0142"},
    {510, "Support - London: +44 20 7946 0958"},
    {400, "Invoice: 4155550143"},
    {290, "Order: 1234567890"},
};

// Keeps only ASCII digits, so "+1 (415) 555-0142" compares as 14155550142 whatever spaces,
// brackets or dashes a match keeps.
std::string digitsOf(const std::string& text) {
    std::string digits;
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits),
                 [](char c) { return c >= '0' && c <= '9'; });
    return digits;
}

bool hasDigits(const std::vector<PhoneMatch>& matches, const std::string& digits) {
    return std::any_of(matches.begin(), matches.end(),
                       [&](const PhoneMatch& m) { return digitsOf(m.number) == digits; });
}

bool hasKindWithContext(const std::vector<PhoneMatch>& matches, const std::string& kind,
                        const std::string& place) {
    return std::any_of(matches.begin(), matches.end(), [&](const PhoneMatch& m) {
        return m.kind == kind && m.context.find(place) != std::string::npos;
    });
}

bool isInsideUnitSquare(const NormalizedRect& box) {
    return box.minX() >= 0 && box.minY() >= 0 && box.maxX() <= 1 && box.maxY() <= 1;
}

}  // namespace

QImage syntheticImage() {
    QImage image(pictureWidth, pictureHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(fontPixels);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (const PictureLine& line : pictureLines) {
        // The text box's lower edge sits `y` above the picture's bottom edge.
        const QRectF above(textX, 0, pictureWidth - textX, pictureHeight - line.y);
        painter.drawText(above, Qt::AlignLeft | Qt::AlignBottom, QString::fromUtf8(line.text));
    }
    painter.end();
    return image;
}

bool selfTestPassed(const std::vector<PhoneMatch>& matches) {
    if (!hasDigits(matches, "14155550142") || !hasDigits(matches, "442079460958")) return false;
    // The invoice line's digits must not appear among the matches at all.
    if (hasDigits(matches, "4155550143")) return false;
    if (!hasKindWithContext(matches, "Sales", "San Francisco")) return false;
    if (!hasKindWithContext(matches, "Support", "London")) return false;
    // Boxes must lie within [0, 1] on both axes; an empty match list passes this step but has
    // already failed the digit checks above.
    return std::all_of(matches.begin(), matches.end(),
                       [](const PhoneMatch& m) { return isInsideUnitSquare(m.box); });
}

}  // namespace kest
