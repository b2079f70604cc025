// KestScreenCall as a user meets it: the real program on a private Xvfb display, driven with
// xdotool, reading its status lines. Every run must end with exit status 0 and a silent standard
// error.
#include <gtest/gtest.h>

#include <ostream>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "XvfbSession.hpp"
#include "screen-call/OverlayLayout.hpp"
#include "screen-call/PhoneMatches.hpp"
#include "screen-call/TestPicture.hpp"

namespace kest {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::runCommand;
using testing::XvfbSession;

// The click positions are worked out with OverlayLayout for a screen of this size in points. They
// hit the intended control only if the overlay is laid out for the same size.
constexpr double screenWidth = 1280;
constexpr double screenHeight = 800;

class DesktopTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp skips the test body, so no test runs against a display that is
    // missing.
    void SetUp() override { ASSERT_TRUE(xvfb_.isRunning()) << "Xvfb did not start"; }

    // The program path becomes the first argv element. The program parameter lets a test run a
    // copy placed somewhere else.
    std::unique_ptr<ChildProcess> startScreenCall(
        std::vector<std::string> flags, const std::string& program = KEST_SCREENCALL_PATH) {
        flags.insert(flags.begin(), program);
        return std::make_unique<ChildProcess>(flags, xvfb_.environment());
    }

    // On failure, ASSERT_EQ only returns from this helper. The test itself goes on and fails at
    // its later checks.
    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        const testing::CommandResult result = runCommand(arguments, xvfb_.environment(), 10s);
        ASSERT_EQ(result.exitStatus, 0) << "xdotool failed";
    }

    // The overlay is mapped some moments after "showing" is written.
    bool waitForOverlay() {
        // Polls for up to 15 s. Each search is bounded by 5 s, and there is a 50 ms pause between
        // tries.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            const testing::CommandResult found =
                runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Call from screen$"},
                           xvfb_.environment(), 5s);
            if (found.exitStatus == 0 && !found.output.empty()) {
                std::this_thread::sleep_for(200ms);  // let the first paint finish
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Layout rectangles count y upward from the bottom; inParentOfHeight flips them to the
    // top-left coordinates xdotool uses. The pointer then clicks the centre, truncated to whole
    // pixels.
    void click(const LayoutRect& rect) {
        const LayoutRect onScreen = rect.inParentOfHeight(screenHeight);
        xdotool({"mousemove", std::to_string(static_cast<int>(onScreen.midX())),
                 std::to_string(static_cast<int>(onScreen.midY())), "click", "1"});
    }

    // The image comes from the helper window program's --grab mode. EXPECT rather than ASSERT
    // keeps a failed screenshot from ending the test.
    void saveScreenshot(const std::string& name) {
        std::filesystem::create_directories(SCREENCALL_ARTIFACT_DIR);
        const std::string path = std::string(SCREENCALL_ARTIFACT_DIR) + "/" + name;
        const testing::CommandResult grab =
            runCommand({SCREENCALL_TEST_WINDOW_PATH, "--grab", path}, xvfb_.environment(), 10s);
        EXPECT_EQ(grab.exitStatus, 0) << "screenshot failed";
    }

    // Each check is an EXPECT, so a wrong exit status, stray output and error text are all
    // reported together.
    static void expectCleanExit(ChildProcess& program) {
        EXPECT_EQ(program.waitForExit(15s), 0);
        EXPECT_EQ(program.restOfOutput(), "");
        EXPECT_EQ(program.standardError(), "");
    }

    XvfbSession xvfb_;
};

// A missing line becomes "<no line>", so the comparison shows a readable mismatch instead of an
// empty optional.
std::string line(ChildProcess& program) {
    return program.readLine(60s).value_or("<no line>");
}

TEST_F(DesktopTest, selfTestPassesOnThisMachine) {
    auto program = startScreenCall({"--self-test"});
    EXPECT_EQ(line(*program), R"({"status":"self-test-passed"})");
    expectCleanExit(*program);
}

TEST_F(DesktopTest, watchCancelsAtOnce) {
    // --watch takes precedence over --demo (see LaunchModeTest), so the program cancels without
    // showing anything.
    auto program = startScreenCall({"--watch", "--demo"});
    EXPECT_EQ(line(*program), R"({"status":"cancelled"})");
    expectCleanExit(*program);
}

TEST_F(DesktopTest, demonstrationClickOnAFramedNumberSelectsIt) {
    auto program = startScreenCall({"--demo"});
    ASSERT_EQ(line(*program), R"({"status":"showing"})");
    ASSERT_TRUE(waitForOverlay());
    saveScreenshot("screen-call-overlay.png");

    // The same recognition on the same picture tells where the frames are.
    const QImage picture = syntheticImage();
    const std::vector<PhoneMatch> matches = phoneMatches(picture);
    ASSERT_EQ(matches.size(), 2U);
    // The layout needs only the rectangles, so just the box of each match is passed.
    std::vector<NormalizedRect> boxes{matches[0].box, matches[1].box};
    const OverlayLayout layout =
        OverlayLayout::make(screenWidth, screenHeight, picture.width(), picture.height(), boxes);
    click(layout.numberFrames[1]);

    EXPECT_EQ(line(*program), R"({"status":"selected","number":"+44 20 7946 0958"})");
    expectCleanExit(*program);
}

TEST_F(DesktopTest, escapeCancelsOnce) {
    auto program = startScreenCall({"--demo"});
    ASSERT_EQ(line(*program), R"({"status":"showing"})");
    ASSERT_TRUE(waitForOverlay());
    // 640, 400 is the middle of the 1280 x 800 screen; the pointer is placed there before the key
    // is sent.
    xdotool({"mousemove", "640", "400", "key", "Escape"});
    EXPECT_EQ(line(*program), R"({"status":"cancelled"})");
    expectCleanExit(*program);
}

TEST_F(DesktopTest, normalModeOffersTheNumberOfAWindowOnScreen) {
    // Waiting for "shown" makes sure the window is on screen before the program captures it.
    ChildProcess window({SCREENCALL_TEST_WINDOW_PATH, "--show", "Support: +1 (415) 555-0199"},
                        xvfb_.environment());
    ASSERT_EQ(window.readLine(20s), "shown");

    auto program = startScreenCall({});
    // With exceptions turned off, bad text parses to a discarded value. is_object is then false,
    // and the ASSERT fails cleanly instead of throwing.
    const nlohmann::json ready = nlohmann::json::parse(line(*program), nullptr, false);
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(ready.value("status", ""), "ready");
    // Other text on the display may add numbers, so only a lower bound is checked.
    EXPECT_GE(ready.value("count", 0), 1);
    ASSERT_EQ(line(*program), R"({"status":"showing"})");
    ASSERT_TRUE(waitForOverlay());
    saveScreenshot("screen-call-overlay-normal.png");

    // Only the row geometry matters here, so the boxes are empty. The picture is given the
    // screen's own 1280 x 800 pixel size.
    const OverlayLayout layout = OverlayLayout::make(
        screenWidth, screenHeight, 1280, 800, std::vector<NormalizedRect>(ready.value("count", 1)));
    // The list button sits in the scroll view; its rectangle is in the document view, whose top
    // is at the scroll view's top.
    const LayoutRect button = layout.rowButtons[0];
    // In bottom-up coordinates, the scroll view's top edge is y plus height. A button at button.y
    // in the document sits (documentHeight - button.y) below that top. With a scroll view at 58 of
    // height 680 and a button at 518 in a 680-tall document, its lower edge lands at 738 - 162 =
    // 576.
    const double documentTop = layout.scrollView.y + layout.scrollView.height;
    click({layout.scrollView.x + button.x, documentTop - (layout.documentView.height - button.y),
           button.width, button.height});
    EXPECT_EQ(line(*program), R"({"status":"selected","number":"+1 (415) 555-0199"})");
    expectCleanExit(*program);
}

TEST_F(DesktopTest, blankScreenIsEmpty) {
    // Xvfb shows nothing here, so the program reports zero numbers and then that the screen is
    // empty.
    auto program = startScreenCall({});
    EXPECT_EQ(line(*program), R"({"status":"ready","count":0})");
    EXPECT_EQ(line(*program), R"({"status":"empty"})");
    expectCleanExit(*program);
}

TEST_F(DesktopTest, informationPropertyTurnsTheDemonstrationOn) {
    // The folder name includes the process id so runs in parallel do not share a copy. The
    // property file must sit beside the executable (see informationPropertiesPath), which is why
    // the program is copied next to it.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kest-screencall-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / "KestScreenCall";
    std::filesystem::copy_file(KEST_SCREENCALL_PATH, copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(folder / "KestScreenCall.info.json") << R"({"OrvaneScreenCallDemo": true})";

    auto program = startScreenCall({}, copy.string());
    EXPECT_EQ(line(*program), R"({"status":"showing"})");  // no "ready": the test picture is shown
    ASSERT_TRUE(waitForOverlay());
    xdotool({"mousemove", "640", "400", "key", "Escape"});
    EXPECT_EQ(line(*program), R"({"status":"cancelled"})");
    expectCleanExit(*program);
    // This cleanup runs only if no ASSERT above has ended the test.
    std::filesystem::remove_all(folder);
}

struct NoDisplayCase {
    const char* name;
    std::vector<std::string> flags;
    std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NoDisplayCase& c, std::ostream* os) {
    *os << c.name;
}

class NoDisplayTest : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplayTest, endsWithoutADisplay) {
    std::vector<std::string> argv = GetParam().flags;
    argv.insert(argv.begin(), KEST_SCREENCALL_PATH);
    // DISPLAY names a socket path that does not exist, and xcb is forced, so the program cannot
    // reach any display and must report the status for its mode.
    ChildProcess program(argv,
                         {"DISPLAY=unix:/nonexistent/kest-no-display", "QT_QPA_PLATFORM=xcb"});
    EXPECT_EQ(program.readLine(30s), GetParam().expected);
    EXPECT_EQ(program.waitForExit(15s), 0);
    EXPECT_EQ(program.restOfOutput(), "");
    EXPECT_EQ(program.standardError(), "");
}

// The expected statuses match statusWithoutDisplay's results for each mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, NoDisplayTest,
    ::testing::Values(NoDisplayCase{"normalLacksAccess", {}, R"({"status":"permission"})"},
                      NoDisplayCase{
                          "selfTestHasNoScreen", {"--self-test"}, R"({"status":"failed"})"},
                      NoDisplayCase{"watchStillCancels", {"--watch"}, R"({"status":"cancelled"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest
