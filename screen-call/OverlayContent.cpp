/*
 * Builds the overlay's Qt widgets from an OverlayLayout that has already been computed. It places
 * the heading, the Cancel button, the screenshot and a clickable green frame over each match in
 * the window, then adds a scrolling column with one label and button per match. Layout rectangles
 * use y upward, so toolkitRect flips each one against the height of its parent: the screen for
 * window children, the document height for list children. Each widget is created with a Qt parent,
 * or handed to the scroll area, so the window ends up owning everything. The returned struct keeps
 * only pointers for connecting handlers.
 */
#include "screen-call/OverlayContent.hpp"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "screen-call/ScanWindow.hpp"

namespace kest {
namespace {

// The platform's "system green".
const QColor systemGreen(52, 199, 89);
const QColor lightGrey(0xC8, 0xC8, 0xC8);

// Flips the rectangle and then rounds it to integers with QRectF::toRect. For example, the hint at
// y 8, height 42 on a screen 900 high lands at top 900 - 50 = 850.
QRect toolkitRect(const LayoutRect& rect, double parentHeight) {
    const LayoutRect flipped = rect.inParentOfHeight(parentHeight);
    return QRectF(flipped.x, flipped.y, flipped.width, flipped.height).toRect();
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The parent takes ownership of the label under Qt's parent-child rule. Text is not selectable,
// and the WindowText palette role sets the text colour.
QLabel* addLabel(QWidget* parent, const QString& text, const QColor& colour, bool wraps) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(wraps);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// Starts from the widget's own font so the family is inherited, then fixes the size in pixels
// rather than points so it does not depend on the display's DPI setting.
QFont systemFontOfSize(const QWidget* widget, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

void addHeading(ScanWindow& window, const OverlayLayout& layout) {
    // Heading rectangles sit in the window, so they are flipped against the screen height.
    const double h = layout.screenHeight;
    QLabel* title = addLabel(&window, OverlayText::windowTitle, Qt::white, false);
    title->setFont(systemFontOfSize(&window, 22, QFont::DemiBold));
    title->setGeometry(toolkitRect(layout.title, h));
    QLabel* hint = addLabel(&window, OverlayText::hint, lightGrey, true);
    hint->setFont(systemFontOfSize(&window, 14));
    hint->setGeometry(toolkitRect(layout.hint, h));
}

// One flat button per match drawn over the picture. Its tag is the match index, so a handler can
// find the PhoneMatch that was clicked. Its rectangle comes from layout.numberFrames, which
// already includes the outset around the number.
QPushButton* addFrameOverNumber(ScanWindow& window, const PhoneMatch& match, int tag,
                                const LayoutRect& frame, double h) {
    auto* button = new QPushButton(&window);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // %1 takes the colour's hex name for the border, and %2 to %4 take its red, green and blue
    // parts for a 12% opaque fill.
    button->setStyleSheet(QString("QPushButton { border: 2px solid %1; border-radius: 4px; "
                                  "background-color: rgba(%2, %3, %4, 0.12); }")
                              .arg(systemGreen.name())
                              .arg(systemGreen.red())
                              .arg(systemGreen.green())
                              .arg(systemGreen.blue()));
    button->setToolTip(qs(OverlayText::frameToolTip(match)));
    button->setAccessibleName(qs(OverlayText::frameAccessibilityLabel(match)));
    button->setProperty("tag", tag);
    button->setGeometry(toolkitRect(frame, h));
    return button;
}

QWidget* buildDocument(const std::vector<PhoneMatch>& matches, const OverlayLayout& layout,
                       std::vector<QPushButton*>& buttons) {
    // Created without a parent; setWidget on the scroll area later takes ownership.
    auto* document = new QWidget;
    // A fixed size equal to the layout's document height lets the scroll area scroll over every
    // row, not just the visible ones.
    document->setFixedSize(
        QRectF(0, 0, layout.documentView.width, layout.documentView.height).toRect().size());
    // Rows and the header are placed inside the document, so they are flipped against the document
    // height, not the screen height.
    const double d = layout.documentView.height;
    QLabel* header = addLabel(document, qs(OverlayText::header(matches.size())), lightGrey, true);
    header->setGeometry(toolkitRect(layout.header, d));
    for (std::size_t i = 0; i < matches.size(); ++i) {
        QLabel* label = addLabel(document, qs(OverlayText::rowLabel(matches[i])), Qt::white, true);
        label->setFont(systemFontOfSize(document, 13));
        label->setGeometry(toolkitRect(layout.rowLabels[i], d));  // two lines fit, more are cut
        auto* button = new QPushButton(qs(matches[i].number), document);
        button->setAccessibleName(qs(OverlayText::rowAccessibilityLabel(matches[i])));
        // Tags start again at 0 here, so a list button and the frame over the same number carry
        // the same tag.
        button->setProperty("tag", static_cast<int>(i));
        button->setGeometry(toolkitRect(layout.rowButtons[i], d));
        // Appended after the frame buttons already in the vector, giving the order of all frames
        // first, then all list buttons.
        buttons.push_back(button);
    }
    return document;
}

}  // namespace

OverlayContent OverlayContent::build(ScanWindow& window, const QImage& picture,
                                     const std::vector<PhoneMatch>& matches,
                                     const OverlayLayout& layout) {
    const double h = layout.screenHeight;
    OverlayContent content;
    // Qt stacks siblings in the order they are created, so the frames added after the image draw
    // on top of the picture.
    addHeading(window, layout);

    content.cancelButton = new QPushButton(OverlayText::cancel, &window);
    content.cancelButton->setGeometry(toolkitRect(layout.cancelButton, h));
    // Escape clicks Cancel, which gives the hint's "Esc cancels" its effect.
    content.cancelButton->setShortcut(QKeySequence(Qt::Key_Escape));

    auto* image = new QLabel(&window);
    const QRect pictureRect = toolkitRect(layout.picture, h);
    image->setGeometry(pictureRect);
    // Ignoring the aspect ratio is harmless because layout.picture already has the picture's
    // proportions; only rounding to whole pixels can stretch the image slightly.
    image->setPixmap(QPixmap::fromImage(
        picture.scaled(pictureRect.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    // Indexes layout.numberFrames by match, so the layout must have been made with at least as
    // many boxes as there are matches. The same holds for rowLabels and rowButtons in
    // buildDocument.
    for (std::size_t i = 0; i < matches.size(); ++i) {
        content.numberButtons.push_back(
            addFrameOverNumber(window, matches[i], static_cast<int>(i), layout.numberFrames[i], h));
    }

    content.list = new QScrollArea(&window);
    content.list->setGeometry(toolkitRect(layout.scrollView, h));
    content.list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    content.list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content.list->setFrameShape(QFrame::NoFrame);
    // Passing content.numberButtons is what puts the list buttons into the same vector after the
    // frames.
    content.list->setWidget(buildDocument(matches, layout, content.numberButtons));
    // The list draws no background of its own; the window's dark shows through.
    content.list->viewport()->setAutoFillBackground(false);
    content.list->widget()->setAutoFillBackground(false);
    // Top-left origin: the top of the document, where the header and first rows are, is 0.
    content.list->verticalScrollBar()->setValue(0);
    // Only pointers are returned; the window owns the widgets, so they are valid only as long as
    // the window exists.
    return content;
}

}  // namespace kest
