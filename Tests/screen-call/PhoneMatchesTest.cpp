/*
 * Tests phoneMatches on recognised text lines, with two detectors defined here: RunDetector
 * proposes generous runs and FixedDetector proposes set byte ranges. The rules under test decide
 * what survives: refusing labels, seven to fifteen digits, the number's shape, byte ranges that
 * split characters, a confidence floor, a 100-match cap and the kind word. line() builds
 * observations whose glyphs are evenly spaced, so match boxes can be computed by hand. Offer drops
 * the box so results compare as plain text. Numbers alone on their line take the closest line
 * above as context.
 */
#include "screen-call/PhoneMatches.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <string>
#include <vector>

#include "screen-call/UnicodeText.hpp"

namespace kest {
namespace {

// A recognised line whose characters sit side by side across its box, each as wide as the next;
// spaces get no glyph, as with a real recogniser.
TextObservation line(const std::string& text, NormalizedRect box = {0.1, 0.5, 0.8, 0.05},
                     float confidence = 0.9F) {
    TextCandidate candidate{text, confidence, {}};
    // characterBoundaries gives byte offsets of character starts plus the end offset, so size
    // minus 1 is the character count. For "Call 1234567" that is 12, and each glyph is box.width /
    // 12 wide.
    const std::vector<std::size_t> bounds = characterBoundaries(text);
    const double glyphWidth = box.width / static_cast<double>(bounds.size() - 1);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        // A space gets no glyph but keeps its slot, so later glyphs keep their positions.
        if (text[bounds[i]] == ' ') continue;
        // Each glyph records its character's first byte, its byte length and its slot's box, so a
        // multi-byte character is one glyph.
        candidate.glyphs.push_back(
            {bounds[i],
             bounds[i + 1] - bounds[i],
             {box.x + glyphWidth * static_cast<double>(i), box.y, glyphWidth, box.height}});
    }
    return {box, {candidate}};
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Proposes every run of "+()0-9 .-" that starts with "+", "(" or a digit, ends with a digit or
// ")" and holds a digit: generous, like a real detector, so that the rules do the filtering.
class RunDetector : public PhoneNumberDetector {
public:
    // Ranges are {first byte, length}. In "Invoice: 4155550143" the run starts at the space at
    // byte 8. Trimming the leading space moves it to byte 9, giving {9, 10}.
    std::vector<DetectedRange> detect(const std::string& text) const override {
        const std::string runChars = "+()0123456789 .-";
        std::vector<DetectedRange> ranges;
        std::size_t i = 0;
        while (i < text.size()) {
            if (runChars.find(text[i]) == std::string::npos) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && runChars.find(text[end]) != std::string::npos) ++end;
            std::size_t begin = i;
            // The run's ends are trimmed until it starts with "+", "(" or a digit and ends with a
            // digit or ")"; a run that trims away to nothing is dropped.
            while (begin < end && text[begin] != '+' && text[begin] != '(' && !isDigit(text[begin]))
                ++begin;
            std::size_t last = end;
            while (last > begin && text[last - 1] != ')' && !isDigit(text[last - 1])) --last;
            if (last > begin) ranges.push_back({begin, last - begin});
            // Scanning resumes after the whole run, so one run yields at most one range.
            i = end;
        }
        return ranges;
    }
};

// Proposes the same byte ranges in every line.
class FixedDetector : public PhoneNumberDetector {
public:
    explicit FixedDetector(std::vector<DetectedRange> ranges) : ranges_(std::move(ranges)) {}
    // The text is ignored; every line gets the same ranges.
    std::vector<DetectedRange> detect(const std::string&) const override { return ranges_; }

private:
    std::vector<DetectedRange> ranges_;
};

// The box is left out, so expected offers can be written as plain text.
struct Offer {
    std::string number;
    std::string context;
    std::string kind;
    bool operator==(const Offer&) const = default;
};

std::vector<Offer> offersOf(const std::vector<PhoneMatch>& matches) {
    std::vector<Offer> offers;
    for (const PhoneMatch& m : matches) offers.push_back({m.number, m.context, m.kind});
    return offers;
}

// Prints the three fields, so a failed comparison shows which offer differs.
void PrintTo(const Offer& offer, std::ostream* os) {
    *os << "{\"" << offer.number << "\", \"" << offer.context << "\", \"" << offer.kind << "\"}";
}

struct PhoneLineCase {
    const char* name;
    std::string text;
    std::vector<Offer> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PhoneLineCase& c, std::ostream* os) {
    *os << c.name;
}

class SingleLineTest : public ::testing::TestWithParam<PhoneLineCase> {};

// Each case is one line read through RunDetector.
TEST_P(SingleLineTest, keepsTheNumbersThatPassTheRules) {
    const PhoneLineCase& c = GetParam();
    EXPECT_EQ(offersOf(phoneMatches({line(c.text)}, RunDetector())), c.expected);
}

// After "Invoice:" (8 bytes), 32 spaces put the number 40 characters after the label's start, and
// 33 spaces put it 41 after.
const std::string spaces32(32, ' ');
const std::string spaces33(33, ' ');

// The context is the line with the number cut out, trimmed of punctuation and spaces; the cut can
// leave a double space, as in "Sales  or". The kind is a whole kind word in any case, with Fax
// found before Mobile, and "Phone" when none is found. A label just before the number refuses it
// only as a whole word.
INSTANTIATE_TEST_SUITE_P(
    Rules, SingleLineTest,
    ::testing::Values(
        PhoneLineCase{"salesLine",
                 "Sales - San Francisco: +1 (415) 555-0142",
                 {{"+1 (415) 555-0142", "Sales - San Francisco", "Sales"}}},
        PhoneLineCase{"supportLine",
                 "Support - London: +44 20 7946 0958",
                 {{"+44 20 7946 0958", "Support - London", "Support"}}},
        PhoneLineCase{"invoiceLabel", "Invoice: 4155550143", {}},
        PhoneLineCase{"orderLabel", "Order: 1234567890", {}},
        PhoneLineCase{"labelInCapitalsWithNo", "ACCOUNT NO. 5551234567", {}},
        PhoneLineCase{"labelWithNumberWordAndHash", "Tracking number # 5551234567", {}},
        PhoneLineCase{"labelWithHyphen", "ssn- 123 45 6789", {}},
        PhoneLineCase{"idLabel", "Customer ID 5551234567", {}},
        PhoneLineCase{"labelInsideAWordDoesNotCount",
                 "Squid: 5551234567",
                 {{"5551234567", "Squid", "Phone"}}},
        PhoneLineCase{"labelNotRightBeforeTheNumber",
                 "Order desk, call 5551234567",
                 {{"5551234567", "Order desk, call", "Phone"}}},
        PhoneLineCase{"labelWithin40Characters", "Invoice:" + spaces32 + "4155550143", {}},
        PhoneLineCase{"labelBeyond40Characters",
                 "Invoice:" + spaces33 + "4155550143",
                 {{"4155550143", "Invoice", "Phone"}}},
        PhoneLineCase{"sixDigitsRefused", "Call 123456", {}},
        PhoneLineCase{"sevenDigitsAccepted", "Call 1234567", {{"1234567", "Call", "Phone"}}},
        PhoneLineCase{"fifteenDigitsAccepted",
                 "Call 123456789012345",
                 {{"123456789012345", "Call", "Phone"}}},
        PhoneLineCase{"sixteenDigitsRefused", "Call 1234567890123456", {}},
        PhoneLineCase{"faxBeforeMobile",
                 "Mobile or fax: 555 123 4567",
                 {{"555 123 4567", "Mobile or fax", "Fax"}}},
        PhoneLineCase{"kindIgnoresCase", "OFFICE 555.123.4567", {{"555.123.4567", "OFFICE", "Office"}}},
        PhoneLineCase{"kindNeedsWholeWord", "Faxes: 555 123 4567", {{"555 123 4567", "Faxes", "Phone"}}},
        PhoneLineCase{"twoNumbersOnOneLine",
                 "Sales 555 123 4567 or 555 765 4321",
                 {{"555 123 4567", "Sales  or 555 765 4321", "Sales"},
                  {"555 765 4321", "Sales 555 123 4567 or", "Sales"}}},
        PhoneLineCase{"contextTrimmedOfPunctuation",
                 "(Support): 555 123 4567!",
                 {{"555 123 4567", "Support", "Support"}}},
        PhoneLineCase{"numberAloneWithoutLineAbove",
                 "+1 (415) 555-0142",
                 {{"+1 (415) 555-0142", "", "Phone"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The glyph width is 0.6 / 12 = 0.05. The number starts at character 5, so x = 0.1 + 0.25 and
// width = 7 * 0.05.
TEST(PhoneMatchesTest, boxCoversTheNumbersGlyphs) {
    const NormalizedRect lineBox{0.1, 0.5, 0.6, 0.05};
    const std::vector<PhoneMatch> matches =
        phoneMatches({line("Call 1234567", lineBox)}, RunDetector());
    ASSERT_EQ(matches.size(), 1U);
    const double glyph = 0.6 / 12;
    EXPECT_NEAR(matches[0].box.x, 0.1 + 5 * glyph, 1e-12);
    EXPECT_NEAR(matches[0].box.width, 7 * glyph, 1e-12);
    EXPECT_DOUBLE_EQ(matches[0].box.y, 0.5);
    EXPECT_NEAR(matches[0].box.height, 0.05, 1e-12);
}

// One line has no glyphs; the other has a zero-width box, so all its glyphs have zero width.
// Neither yields a match.
TEST(PhoneMatchesTest, numberWithoutGlyphsOrWidthIsDropped) {
    TextObservation noGlyphs = line("Call 1234567");
    noGlyphs.candidates[0].glyphs.clear();
    TextObservation flat = line("Call 1234567", {0.1, 0.5, 0, 0.05});
    EXPECT_TRUE(phoneMatches({noGlyphs, flat}, RunDetector()).empty());
}

// In "Call 5551234567 ext 7", {5, 16} takes in " ext 7" and {0, 14} takes in "Call". {4, 12} is "
// 5551234567 " and is trimmed. {5, 10} is the number exactly. The two kept ranges both yield the
// number, and they are not merged.
TEST(PhoneMatchesTest, candidatesOfOtherShapesAreDropped) {
    // A range that takes in the letters does not fit the shape; one with spaces around the number
    // is trimmed and does.
    const std::vector<PhoneMatch> matches = phoneMatches(
        {line("Call 5551234567 ext 7")}, FixedDetector({{5, 16}, {4, 12}, {5, 10}, {0, 14}}));
    ASSERT_EQ(matches.size(), 2U);
    EXPECT_EQ(matches[0].number, "5551234567");
    EXPECT_EQ(matches[1].number, "5551234567");
}

// {6, 12} starts inside the accent's two bytes, and {8, 50} runs past the 18-byte line; only {8,
// 10} survives. Its context keeps the combining accent whole.
TEST(PhoneMatchesTest, rangeThatSplitsACharacterOrLeavesTheLineIsDropped) {
    const std::string text = "Tel e\u0301 5551234567";  // the accent takes bytes 5 and 6
    const std::vector<PhoneMatch> matches =
        phoneMatches({line(text)}, FixedDetector({{6, 12}, {8, 50}, {8, 10}}));
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].number, "5551234567");
    EXPECT_EQ(matches[0].context, "Tel e\u0301");
}

// Each "é" is two bytes, so 140 characters make 280 bytes: the cut counts characters, not bytes.
TEST(PhoneMatchesTest, contextIsCutTo140Characters) {
    std::string longName;
    for (int i = 0; i < 150; ++i) longName += "\u00e9";
    const std::vector<PhoneMatch> matches =
        phoneMatches({line(longName + " 5551234567")}, RunDetector());
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].context, firstCharacters(longName, 140));
    EXPECT_EQ(matches[0].context.size(), 280U);
}

// 0.35 itself passes, while the next float below it fails.
TEST(PhoneMatchesTest, confidenceFloorIsInclusive) {
    const float justBelow = std::nextafter(0.35F, 0.0F);
    const std::vector<PhoneMatch> matches =
        phoneMatches({line("Call 5551234567", {0.1, 0.8, 0.5, 0.05}, 0.35F),
                      line("Call 5557654321", {0.1, 0.6, 0.5, 0.05}, justBelow)},
                     RunDetector());
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].number, "5551234567");
}

TEST(PhoneMatchesTest, lineWithoutCandidatesGivesNothing) {
    EXPECT_TRUE(phoneMatches({TextObservation{{0.1, 0.5, 0.5, 0.05}, {}}}, RunDetector()).empty());
}

// 60 lines of two numbers give 120 proposals. The first 100 in line order are kept, ending at
// 5550000 + 99.
TEST(PhoneMatchesTest, stopsAtOneHundredMatchesInLineOrder) {
    std::vector<TextObservation> lines;
    for (int i = 0; i < 60; ++i) {
        const std::string a = std::to_string(5550000 + 2 * i);
        const std::string b = std::to_string(5550001 + 2 * i);
        lines.push_back(line("Call " + a + " or " + b));
    }
    const std::vector<PhoneMatch> matches = phoneMatches(lines, RunDetector());
    ASSERT_EQ(matches.size(), 100U);
    EXPECT_EQ(matches.front().number, "5550000");
    EXPECT_EQ(matches.back().number, "5550099");
}

// Boxes with exact binary fractions, so that the gap comparisons are exact.
struct AboveCase {
    const char* name;
    NormalizedRect aboveBox;
    std::string expectedContext;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AboveCase& c, std::ostream* os) {
    *os << c.name;
}

class LineAboveTest : public ::testing::TestWithParam<AboveCase> {};

// The number's upper edge is 0.5625. A line above counts when its bottom is at or just above that
// edge and it is roughly aligned. A gap of 0.046875 with a shift of 0.125 passes. A gap of
// 0.09375, a shift of 0.1875 either way, an overlap or a position below all fail.
TEST_P(LineAboveTest, numberAloneTakesTheLineAboveAsContext) {
    const AboveCase& c = GetParam();
    const NormalizedRect numberBox{0.25, 0.5, 0.25, 0.0625};  // upper edge at 0.5625
    const std::vector<PhoneMatch> matches = phoneMatches(
        {line("Head office", c.aboveBox), line("+1 (415) 555-0142", numberBox)}, RunDetector());
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].context, c.expectedContext);
    EXPECT_EQ(matches[0].kind, "Phone");  // the kind word of the line above does not count
}

INSTANTIATE_TEST_SUITE_P(
    Geometry, LineAboveTest,
    ::testing::Values(
        AboveCase{"closeAndShiftedRight", {0.375, 0.5625 + 0.046875, 0.25, 0.0625}, "Head office"},
        AboveCase{"touching", {0.25, 0.5625, 0.25, 0.0625}, "Head office"},
        AboveCase{"tooFarAbove", {0.25, 0.5625 + 0.09375, 0.25, 0.0625}, ""},
        AboveCase{"tooFarRight", {0.25 + 0.1875, 0.5625, 0.25, 0.0625}, ""},
        AboveCase{"tooFarLeft", {0.25 - 0.1875, 0.5625, 0.25, 0.0625}, ""},
        AboveCase{"overlapping", {0.25, 0.53125, 0.25, 0.0625}, ""},
        AboveCase{"below", {0.25, 0.375, 0.25, 0.0625}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// "Far" is 0.0625 above the number and "Near" 0.03125. "Near too" ties with "Near" in gap but
// comes later, so "Near" is taken.
TEST(LineAboveChoiceTest, closestLineWinsAndTiesKeepTheEarliest) {
    const NormalizedRect numberBox{0.25, 0.5, 0.25, 0.0625};
    const std::vector<PhoneMatch> matches = phoneMatches(
        {line("Far", {0.25, 0.625, 0.25, 0.0625}), line("Near", {0.25, 0.59375, 0.25, 0.0625}),
         line("Near too", {0.3125, 0.59375, 0.25, 0.0625}), line("5551234567", numberBox)},
        RunDetector());
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].context, "Near");
}

// The confidence floor does not apply to the line above: 0.1 is still used. Its text is kept
// untrimmed, unlike a context taken from the number's own line.
TEST(LineAboveChoiceTest, lowConfidenceLineStillServesAsLineAbove) {
    const std::vector<PhoneMatch> matches =
        phoneMatches({line("  Reception, 2nd floor ", {0.25, 0.5625, 0.25, 0.0625}, 0.1F),
                      line("5551234567", {0.25, 0.5, 0.25, 0.0625})},
                     RunDetector());
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].context, "  Reception, 2nd floor ");  // taken unchanged
}

// The line above counts by position, but with no candidate it gives no text, and the number is
// still offered.
TEST(LineAboveChoiceTest, lineAboveWithoutCandidatesGivesEmptyContext) {
    const std::vector<PhoneMatch> matches =
        phoneMatches({TextObservation{{0.25, 0.5625, 0.25, 0.0625}, {}},
                      line("5551234567", {0.25, 0.5, 0.25, 0.0625})},
                     RunDetector());
    ASSERT_EQ(matches.size(), 1U);
    EXPECT_EQ(matches[0].context, "");
}

}  // namespace
}  // namespace kest
