// Real Tesseract and libphonenumber on pictures drawn here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include "screen-call/PhoneMatches.hpp"
#include "screen-call/ScreenCallError.hpp"
#include "screen-call/TesseractTextRecognizer.hpp"
#include "screen-call/TestPicture.hpp"

namespace kest {
namespace {

// Accepts a box only if it lies within 0..1 on both axes and has positive width; its height is not
// checked.
bool isInsideUnitSquare(const NormalizedRect& box) {
    return box.minX() >= 0 && box.minY() >= 0 && box.maxX() <= 1 && box.maxY() <= 1 &&
           box.width > 0;
}

// Runs the whole recognition path on the synthetic picture. It needs exactly two matches in
// reading order, each with the label split into context and kind ("Sales - San Francisco" gives
// kind "Sales"), and selfTestPassed must accept them.
TEST(RecognitionTest, testPictureGivesItsTwoNumbers) {
    const std::vector<PhoneMatch> matches = phoneMatches(syntheticImage());
    ASSERT_EQ(matches.size(), 2U);
    EXPECT_EQ(matches[0].number, "+1 (415) 555-0142");
    EXPECT_EQ(matches[0].context, "Sales - San Francisco");
    EXPECT_EQ(matches[0].kind, "Sales");
    EXPECT_EQ(matches[1].number, "+44 20 7946 0958");
    EXPECT_EQ(matches[1].context, "Support - London");
    EXPECT_EQ(matches[1].kind, "Support");
    for (const PhoneMatch& match : matches) EXPECT_TRUE(isInsideUnitSquare(match.box));
    EXPECT_TRUE(selfTestPassed(matches));
}

TEST(RecognitionTest, boxesLieOnTheirLines) {
    // The Sales line's text box spans y 620..(620 + line height) from the bottom of 900.
    const std::vector<PhoneMatch> matches = phoneMatches(syntheticImage());
    ASSERT_EQ(matches.size(), 2U);
    // The bounds allow 20 pixels around each line: Sales between 600/900 ≈ 0.667 and 680/900 ≈
    // 0.756, Support between 490/900 ≈ 0.544 and 570/900 ≈ 0.633.
    EXPECT_GT(matches[0].box.minY(), 600.0 / 900);
    EXPECT_LT(matches[0].box.maxY(), 680.0 / 900);
    EXPECT_GT(matches[1].box.minY(), 490.0 / 900);
    EXPECT_LT(matches[1].box.maxY(), 570.0 / 900);
    EXPECT_GT(matches[0].box.minX(), 300.0 / 1600);  // right of "Sales - San Francisco: "
}

// The baselines are 50 pixels apart with 36-pixel text, so the two lines sit next to each other.
// The unlabelled number takes the line above as its context and gets the kind "Phone".
TEST(RecognitionTest, numberAloneTakesTheLineAbove) {
    QImage picture(1200, 500, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(36);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(80, 150), "Front desk");
    painter.drawText(QPoint(80, 200), "+44 20 7946 0958");
    painter.end();
    const std::vector<PhoneMatch> matches = phoneMatches(picture);
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].number, "+44 20 7946 0958");
    EXPECT_EQ(matches[0].context, "Front desk");
    EXPECT_EQ(matches[0].kind, "Phone");
}

// An all-black picture has no readable text, so recognition must return no matches rather than
// throw.
TEST(RecognitionTest, blankPictureGivesNothing) {
    QImage blank(640, 480, QImage::Format_RGB32);
    blank.fill(Qt::black);
    EXPECT_TRUE(phoneMatches(blank).empty());
}

// StrEq needs the whole message, including the data path in quotes, as one ScreenCallError.
TEST(RecognitionTest, missingEnglishDataIsReportedWhole) {
    const TesseractTextRecognizer recognizer("/nonexistent/tessdata");
    EXPECT_THAT([&] { recognizer.recognize(syntheticImage()); },
                ::testing::ThrowsMessage<ScreenCallError>(::testing::StrEq(
                    "text recognition is unavailable: cannot load the English data from "
                    "\"/nonexistent/tessdata\"")));
}

// A null QImage is refused with its own message, using the default data location.
TEST(RecognitionTest, emptyPictureIsRefused) {
    const TesseractTextRecognizer recognizer;
    EXPECT_THAT([&] { recognizer.recognize(QImage()); },
                ::testing::ThrowsMessage<ScreenCallError>(
                    ::testing::StrEq("cannot recognise text in an empty picture")));
}

// With default region "US", both an international number and a national one are found. The ranges
// are byte offsets into the line, so substr gives back the exact text.
TEST(RecognitionTest, detectorFindsNumbersWithAndWithoutCountryCode) {
    const LibPhoneNumberDetector detector("US");
    const std::string line = "Sales: +44 20 7946 0958 or (415) 555-0142";
    const std::vector<DetectedRange> ranges = detector.detect(line);
    ASSERT_EQ(ranges.size(), 2U);
    EXPECT_EQ(line.substr(ranges[0].byteOffset, ranges[0].byteLength), "+44 20 7946 0958");
    EXPECT_EQ(line.substr(ranges[1].byteOffset, ranges[1].byteLength), "(415) 555-0142");
    // "\xe9" on its own is not valid UTF-8, so the whole line yields no ranges even though it
    // contains a valid number.
    EXPECT_TRUE(detector.detect("Caf\xe9 +44 20 7946 0958").empty());  // not UTF-8
}

}  // namespace
}  // namespace kest
