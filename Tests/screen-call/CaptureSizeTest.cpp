#include "screen-call/CaptureSize.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace kest {
namespace {

struct SizeCase {
    const char* name;
    double widthPoints;
    double heightPoints;
    double backingScale;
    PixelSize expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CaptureSizeTest, staysWithinThePixelBudget) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(captureSize(c.widthPoints, c.heightPoints, c.backingScale), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, CaptureSizeTest,
    ::testing::Values(
        // The backing scale bounds a laptop screen (by area it could take 3.28 pixels a point).
        SizeCase{"laptopAtItsBackingScale", 1512, 982, 2, {3024, 1964}},
        // 16 million pixels bound a large screen below its backing scale.
        SizeCase{"largeScreenByArea", 3840, 2160, 2, {5333, 3000}},
        SizeCase{"plainScreenAsItIs", 1920, 1080, 1, {1920, 1080}},
        // 8192 pixels bound the long side of a very wide screen.
        SizeCase{"wideScreenBySide", 10000, 100, 1, {8192, 81}},
        SizeCase{"fractionalScaleTruncates", 1001, 601, 1.5, {1501, 901}},
        SizeCase{"noAreaGivesNothing", 0, 900, 1, {0, 0}},
        SizeCase{"noScaleGivesNothing", 1600, 900, 0, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest
