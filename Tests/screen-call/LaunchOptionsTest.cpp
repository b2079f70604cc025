/*
 * Tests how KestScreenCall chooses its mode and reads its setup. launchMode ranks exact flags and
 * reads the demo property only when no flag decides. demoPropertyIsOn accepts only a boolean true
 * under the exact key. informationPropertiesPath sits beside the running executable.
 * targetScreenIndex picks the screen under the pointer or falls back to the main one.
 * statusWithoutDisplay gives each mode's status when there is no display. Each parameterised suite
 * names its cases through PrintTo and a name generator.
 */
#include "screen-call/LaunchOptions.hpp"

#include "Support/DeepJson.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kest {
namespace {

struct ModeCase {
    const char* name;
    std::vector<std::string> arguments;
    // The value the property callback returns for this case.
    bool demoProperty;
    LaunchMode expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class LaunchModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LaunchModeTest, followsFlagPrecedence) {
    const ModeCase& c = GetParam();
    // launchMode takes the property as a callable, so it can decide whether to read it at all.
    EXPECT_EQ(launchMode(c.arguments, [&] { return c.demoProperty; }), c.expected);
}

// Precedence shown by these cases is --watch over --self-test over --demo or the property, then
// normal. Only exact, case-sensitive flags without values count; anything else is ignored.
INSTANTIATE_TEST_SUITE_P(
    Flags, LaunchModeTest,
    ::testing::Values(
        ModeCase{"noFlags", {"KestScreenCall"}, false, LaunchMode::normal},
        ModeCase{"watchAlone", {"KestScreenCall", "--watch"}, false, LaunchMode::watch},
        ModeCase{"watchBeatsSelfTestAndDemo",
                 {"KestScreenCall", "--self-test", "--demo", "--watch"},
                 true,
                 LaunchMode::watch},
        ModeCase{"selfTestBeatsDemo",
                 {"KestScreenCall", "--demo", "--self-test"},
                 false,
                 LaunchMode::selfTest},
        ModeCase{"selfTestBeatsDemoProperty",
                 {"KestScreenCall", "--self-test"},
                 true,
                 LaunchMode::selfTest},
        ModeCase{"demoFlag", {"KestScreenCall", "--demo"}, false, LaunchMode::demonstration},
        ModeCase{"demoProperty", {"KestScreenCall"}, true, LaunchMode::demonstration},
        ModeCase{"otherArgumentsIgnored",
                 {"KestScreenCall", "--verbose", "x", "--demo"},
                 false,
                 LaunchMode::demonstration},
        ModeCase{"flagsAreCaseSensitive",
                 {"KestScreenCall", "--Watch", "--DEMO"},
                 false,
                 LaunchMode::normal},
        ModeCase{
            "noAbbreviations", {"KestScreenCall", "--self", "--dem"}, false, LaunchMode::normal},
        ModeCase{
            "noValues", {"KestScreenCall", "--watch=1", "--demo=yes"}, false, LaunchMode::normal}),
    [](const auto& info) { return std::string(info.param.name); });

// Every call returns true and counts itself. --watch and --demo decide alone and leave the count
// at 0. An empty list reads the property once. {"--watch"} alone gives watch, so the first element
// is examined too.
TEST(LaunchModePropertyTest, readsTheDemoPropertyOnlyWhenItMatters) {
    int reads = 0;
    const auto property = [&] {
        ++reads;
        return true;
    };
    EXPECT_EQ(launchMode({"--watch"}, property), LaunchMode::watch);
    EXPECT_EQ(launchMode({"--demo"}, property), LaunchMode::demonstration);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(launchMode({}, property), LaunchMode::demonstration);
    EXPECT_EQ(reads, 1);
}

struct PropertyCase {
    const char* name;
    std::optional<std::string> fileText;  // no file when empty
    bool expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PropertyCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoPropertyTest : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(DemoPropertyTest, onlyBooleanTrueTurnsTheDemonstrationOn) {
    const PropertyCase& c = GetParam();
    // Each case gets its own folder, named after the case, so no two cases share a file.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kest-info-" + std::string(c.name));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "KestScreenCall.info.json";
    // Deletes any file a previous run left, so the noFile case really has none.
    std::filesystem::remove(file);
    if (c.fileText) std::ofstream(file) << *c.fileText;
    EXPECT_EQ(demoPropertyIsOn(file), c.expected);
    std::filesystem::remove_all(folder);
}

// Only a boolean true under the exact key in a top-level object turns the demonstration on. Other
// types, another case of the key, an array, broken JSON, nesting deeper than the parser's limit,
// an empty file and no file all give false.
INSTANTIATE_TEST_SUITE_P(
    Files, DemoPropertyTest,
    ::testing::Values(
        PropertyCase{"booleanTrue", R"({"OrvaneScreenCallDemo": true})", true},
        PropertyCase{"besideOtherKeys", R"({"Name": "x", "OrvaneScreenCallDemo": true})", true},
        PropertyCase{"booleanFalse", R"({"OrvaneScreenCallDemo": false})", false},
        PropertyCase{"stringTrue", R"({"OrvaneScreenCallDemo": "true"})", false},
        PropertyCase{"numberOne", R"({"OrvaneScreenCallDemo": 1})", false},
        PropertyCase{"keyOfOtherCase", R"({"orvanescreencalldemo": true})", false},
        PropertyCase{"keyMissing", R"({})", false}, PropertyCase{"notAnObject", R"([true])", false},
        PropertyCase{"malformed", R"({"OrvaneScreenCallDemo": tru)", false},
        PropertyCase{"nestedPastTheLimit",
                     sonalith::testsupport::deeplyNestedUnderIgnoredKey(sonalith::testsupport::stackBreakingDepth,
                                                                       R"("OrvaneScreenCallDemo": true)"),
                     false},
        PropertyCase{"emptyFile", "", false}, PropertyCase{"noFile", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InformationPropertiesTest, fileLiesBesideTheExecutable) {
    const std::filesystem::path path = informationPropertiesPath();
    EXPECT_EQ(path.filename(), "KestScreenCall.info.json");
    // /proc/self/exe links to the running test binary, so the property file must sit in that
    // binary's folder.
    EXPECT_EQ(path.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

struct ScreenCase {
    const char* name;
    int x;
    int y;
    std::optional<std::size_t> mainScreen;
    std::optional<std::size_t> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ScreenCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetScreenTest : public ::testing::TestWithParam<ScreenCase> {};

// Two screens side by side and a third one below the first, overlapping none.
const std::vector<ScreenFrame> threeScreens{
    {0, 0, 1000, 800}, {1000, 0, 500, 400}, {0, 800, 1000, 600}};

// Frames are x, y, width, height. A screen's left and top edges belong to it and its right and
// bottom edges do not; the first frame that holds the point wins, else mainScreen.
TEST_P(TargetScreenTest, takesTheFirstScreenUnderThePointer) {
    const ScreenCase& c = GetParam();
    EXPECT_EQ(targetScreenIndex(c.x, c.y, threeScreens, c.mainScreen), c.expected);
}

// 1000, 0 is the second screen's left edge, so it goes there. 1500, 100 is past every right edge,
// so main screen 2 is used. 1200, 400 lies on the second screen's bottom edge (0 + 400), so main
// screen 0 is used.
INSTANTIATE_TEST_SUITE_P(Pointers, TargetScreenTest,
                         ::testing::Values(ScreenCase{"inside", 10, 10, 2, 0},
                                           ScreenCase{"secondScreen", 1200, 100, 0, 1},
                                           ScreenCase{"leftEdgeBelongs", 1000, 0, 0, 1},
                                           ScreenCase{"rightEdgeGoesToNext", 999, 799, 2, 0},
                                           ScreenCase{"pastRightEdgeOfLast", 1500, 100, 2, 2},
                                           ScreenCase{"bottomEdgeGoesToNext", 10, 800, 1, 2},
                                           ScreenCase{"bottomEdgeOfSecondToMain", 1200, 400, 0, 0},
                                           ScreenCase{"nowhereWithoutMain", -5, -5, std::nullopt,
                                                      std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no screens and no main screen, there is nothing to fall back to.
TEST(TargetScreenListTest, noScreensAndNoMainGivesNothing) {
    EXPECT_EQ(targetScreenIndex(0, 0, {}, std::nullopt), std::nullopt);
}

// Watch mode still ends as cancelled. Normal mode reports a lack of access, and both other modes
// fail.
TEST(StatusWithoutDisplayTest, watchStillCancelsAndNormalModeLacksAccess) {
    EXPECT_EQ(statusWithoutDisplay(LaunchMode::watch), "cancelled");
    EXPECT_EQ(statusWithoutDisplay(LaunchMode::normal), "permission");
    EXPECT_EQ(statusWithoutDisplay(LaunchMode::selfTest), "failed");
    EXPECT_EQ(statusWithoutDisplay(LaunchMode::demonstration), "failed");
}

}  // namespace
}  // namespace kest
