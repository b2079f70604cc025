/*
 * Drives ScreenCallApp with fake services: each test sets the fixture's public fields, calls
 * start, and then checks the status lines written, how many times the run terminated and which
 * overlay widgets exist. The fake services are lambdas that read those fields each time they are
 * called, so one fixture covers launch flags, access checks, capture and recognition failures.
 * Tests that wait for recognition pump events until the app has finished or shows its overlay.
 * SetUp and TearDown drain posted events so that windows from one test cannot act on the next. The
 * parametrised capture cases reuse the same fixture.
 */
#include "screen-call/ScreenCallApp.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <deque>
#include <stdexcept>

#include "screen-call/OverlayLayout.hpp"
#include "screen-call/ScanWindow.hpp"

namespace kest {
namespace {

// The two matches the fake recogniser returns unless a test replaces them; every box lies inside
// the unit square.
const std::vector<PhoneMatch> pictureMatches{
    {"+1 (415) 555-0142", "Sales - San Francisco", "Sales", {0.2, 0.6, 0.2, 0.04}},
    {"+44 20 7946 0958", "Support - London", "Support", {0.2, 0.5, 0.2, 0.04}}};

// Runs the application object with fake services and records what it writes.
class ScreenCallAppTest : public ::testing::Test {
protected:
    // Windows of earlier tests and the focus changes they caused must not reach this test's
    // application object.
    void SetUp() override { settleEvents(); }
    // The app is destroyed before settling, so any deletions it queues are carried out within this
    // test.
    void TearDown() override {
        app_.reset();
        settleEvents();
    }

    // Three rounds, because handling one event can post another; each round delivers deferred
    // deletes explicitly and then handles other events for up to 20 ms.
    static void settleEvents() {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }

    // The reporter writes each line and its "\n" as separate writes, so a lone "\n" closes a line;
    // text after the last line feed is dropped. For example, writes {"a", "\n", "b"} give {"a"}.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::string current;
        for (const std::string& write : writes_) {
            if (write == "\n") {
                result.push_back(current);
                current.clear();
            } else {
                current += write;
            }
        }
        return result;
    }

    // The services read the fixture's fields when called, not when built, so a field changed after
    // start still counts, as the capture cases do with accessGranted.
    ScreenCallApp& start(std::vector<std::string> arguments) {
        ScreenCallServices services{
            .recognize =
                [this](const QImage&) {
                    ++recognitions;
                    // A throw here stands for any recogniser failure; the tests expect "failed",
                    // or "permission" when access has meanwhile gone.
                    if (recognitionFails) throw std::runtime_error("recogniser broke");
                    return recognized;
                },
            .screenAccessGranted =
                [this] {
                    // Scripted answers are used first, one per question; once they run out,
                    // accessGranted answers every later question. For example, {true, false}
                    // grants access at launch and denies it at the next check.
                    if (accessAnswers.empty()) return accessGranted;
                    const bool answer = accessAnswers.front();
                    accessAnswers.pop_front();
                    return answer;
                },
            .captureScreen = [this](QScreen*) { return shot; },
            .demoProperty = [this] { return demoProperty; },
        };
        // Output bytes go to writes_, and each termination is counted so tests can check that the
        // run ends exactly once.
        app_ = std::make_unique<ScreenCallApp>(
            std::move(arguments), std::move(services),
            [this](std::string_view bytes) { writes_.emplace_back(bytes); },
            [this] { ++terminations; });
        app_->applicationDidFinishLaunching();
        return *app_;
    }

    // The recognition worker hands its result back through the event queue.
    void runEventsUntilFinishedOrShowing() {
        QElapsedTimer clock;
        clock.start();
        // Stops waiting after 10 s, so a stuck worker makes the following assertions fail instead
        // of hanging the test.
        while (!app_->isFinished() && app_->overlayWindow() == nullptr &&
               clock.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }

    QPushButton* buttonWithTag(int tag, bool inList) const {
        for (QPushButton* button : app_->overlayWindow()->findChildren<QPushButton*>()) {
            // Frame buttons have no text, so any button whose text is neither empty nor "Cancel"
            // counts as a list entry; its "tag" property is compared with the match index.
            const bool isListButton = !button->text().isEmpty() && button->text() != "Cancel";
            if (button->property("tag").isValid() && button->property("tag").toInt() == tag &&
                isListButton == inList) {
                return button;
            }
        }
        return nullptr;
    }

    std::vector<PhoneMatch> recognized = pictureMatches;
    bool recognitionFails = false;
    bool accessGranted = true;
    std::deque<bool> accessAnswers;  // answered first, one per question
    bool demoProperty = false;
    // A non-null image, so capture succeeds; tests assign QImage() to make the shot fail.
    QImage shot = QImage(800, 600, QImage::Format_RGB32);
    int recognitions = 0;
    int terminations = 0;

private:
    std::vector<std::string> writes_;
    std::unique_ptr<ScreenCallApp> app_;
};

// With --watch, the app reports cancelled and terminates once without recognising anything,
// whatever other flags are given.
TEST_F(ScreenCallAppTest, watchWinsOverEveryOtherFlag) {
    start({"KestScreenCall", "--demo", "--self-test", "--watch"});
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"cancelled"})"}));
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(recognitions, 0);
}

TEST_F(ScreenCallAppTest, selfTestPassesOnTheExpectedMatches) {
    // These boxes differ from pictureMatches, and with them --self-test decides the outcome even
    // though --demo is also given.
    recognized = {{"+1 (415) 555-0142", "Sales - San Francisco", "Sales", {0.06, 0.7, 0.2, 0.04}},
                  {"+44 20 7946 0958", "Support - London", "Support", {0.06, 0.57, 0.2, 0.04}}};
    start({"KestScreenCall", "--self-test", "--demo"});
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"self-test-passed"})"}));
    EXPECT_EQ(terminations, 1);
}

TEST_F(ScreenCallAppTest, selfTestFailsWhenTheInvoiceNumberSurvives) {
    // A third match for the invoice line makes the self-test fail even though both expected
    // numbers are present.
    recognized.push_back({"4155550143", "Invoice", "Phone", {0.06, 0.44, 0.1, 0.04}});
    start({"KestScreenCall", "--self-test"});
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"failed"})"}));
}

TEST_F(ScreenCallAppTest, testPictureRecognitionErrorFails) {
    recognitionFails = true;
    start({"KestScreenCall", "--demo"});
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"failed"})"}));
}

// In demo mode the overlay exists as soon as start returns and writes "showing" with no "ready"
// line. Clicking frame tag 1 selects the second number and ends the run, so the later list click
// and dismiss add nothing and termination stays at 1.
TEST_F(ScreenCallAppTest, demonstrationShowsWithoutReadyAndSelectsByTag) {
    ScreenCallApp& app = start({"KestScreenCall", "--demo"});
    ASSERT_NE(app.overlayWindow(), nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"showing"})"}));
    QPushButton* frame = buttonWithTag(1, false);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->toolTip(), "Open +44 20 7946 0958 in Kest");
    frame->click();
    buttonWithTag(0, true)->click();  // after the run has ended: nothing
    app.dismiss();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{R"({"status":"showing"})",
                                        R"({"status":"selected","number":"+44 20 7946 0958"})"}));
    EXPECT_EQ(terminations, 1);
}

// With demoProperty set, no flag is needed: the overlay is already up when start returns, without
// pumping events. The accessible name adds the match's context to the button text.
TEST_F(ScreenCallAppTest, listButtonSelectsItsNumber) {
    demoProperty = true;
    start({"KestScreenCall"});
    QPushButton* button = buttonWithTag(0, true);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "+1 (415) 555-0142");
    EXPECT_EQ(button->accessibleName(), "Open +1 (415) 555-0142 in Kest, Sales - San Francisco");
    button->click();
    EXPECT_EQ(lines().back(), R"({"status":"selected","number":"+1 (415) 555-0142"})");
}

// Tags -1 and 2 fall outside the two matches, so both calls are ignored: only the "showing" line
// remains and the run goes on.
TEST_F(ScreenCallAppTest, tagOutsideTheListDoesNothing) {
    ScreenCallApp& app = start({"KestScreenCall", "--demo"});
    app.selectNumber(-1);
    app.selectNumber(2);
    EXPECT_EQ(lines().size(), 1U);
    EXPECT_FALSE(app.isFinished());
}

// Escape removes the overlay and writes "cancelled"; the later cancel and focus loss find the run
// finished and write nothing.
TEST_F(ScreenCallAppTest, escapeCancelsOnceAndTakesTheOverlayDown) {
    ScreenCallApp& app = start({"KestScreenCall", "--demo"});
    ASSERT_NE(app.overlayWindow(), nullptr);
    QWidget* window = app.overlayWindow();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &escape);
    EXPECT_EQ(app.overlayWindow(), nullptr);
    app.cancel();
    app.applicationDidResignActive();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{R"({"status":"showing"})", R"({"status":"cancelled"})"}));
    EXPECT_EQ(terminations, 1);
}

// The app owns a single-shot QTimer that is armed for 60 000 ms once the overlay shows; dismiss
// stops it.
TEST_F(ScreenCallAppTest, dismissalTimerIsArmedForOneMinuteAndStoppedByDismiss) {
    ScreenCallApp& app = start({"KestScreenCall", "--demo"});
    auto* timer = app.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 60'000);
    app.dismiss();
    EXPECT_FALSE(timer->isActive());
}

// Emitting geometryChanged on the primary screen stands for a change of display, and the overlay
// must come down with "cancelled".
TEST_F(ScreenCallAppTest, screenChangeCancels) {
    ScreenCallApp& app = start({"KestScreenCall", "--demo"});
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    Q_EMIT screen->geometryChanged(screen->geometry());
    EXPECT_EQ(app.overlayWindow(), nullptr);
    EXPECT_EQ(lines().back(), R"({"status":"cancelled"})");
    EXPECT_EQ(terminations, 1);
}

TEST_F(ScreenCallAppTest, cancelButtonCancels) {
    ScreenCallApp& app = start({"KestScreenCall", "--demo"});
    for (QPushButton* button : app.overlayWindow()->findChildren<QPushButton*>()) {
        if (button->text() == "Cancel") button->click();
    }
    EXPECT_EQ(lines().back(), R"({"status":"cancelled"})");
}

// Losing focus before the overlay exists is ignored; once it shows, losing focus cancels. "ready"
// comes before "showing" on this path.
TEST_F(ScreenCallAppTest, losingFocusCancelsOnlyWhileTheOverlayIsUp) {
    ScreenCallApp& app = start({"KestScreenCall"});
    app.applicationDidResignActive();  // still recognising: no overlay yet
    runEventsUntilFinishedOrShowing();
    ASSERT_NE(app.overlayWindow(), nullptr);
    app.applicationDidResignActive();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{R"({"status":"ready","count":2})",
                                        R"({"status":"showing"})", R"({"status":"cancelled"})"}));
    EXPECT_EQ(terminations, 1);
}

// With 2 matches the header comes from OverlayText::header(2); each row label joins kind and
// context with a middle dot (U+00B7).
TEST_F(ScreenCallAppTest, overlayShowsTheHeaderAndHint) {
    ScreenCallApp& app = start({"KestScreenCall", "--demo"});
    QStringList texts;
    for (QLabel* label : app.overlayWindow()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromStdString(OverlayText::header(2))));
    EXPECT_TRUE(texts.contains(OverlayText::hint));
    EXPECT_TRUE(texts.contains("Support \u00B7 Support - London"));
    EXPECT_EQ(app.overlayWindow()->windowTitle(), "Call from screen");
}

// When access is denied at launch, the app asks for permission and never runs recognition.
TEST_F(ScreenCallAppTest, normalModeWithoutAccessAsksForPermission) {
    accessGranted = false;
    start({"KestScreenCall"});
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"permission"})"}));
    EXPECT_EQ(recognitions, 0);
}

// One capture run: shotFails makes the shot null, accessAfterLaunch answers every access check
// after start, and expected lists the whole output.
struct CaptureCase {
    const char* name;
    bool shotFails;
    bool recognitionFails;
    bool accessAfterLaunch;
    std::vector<PhoneMatch> recognized;
    std::vector<std::string> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenCallCaptureTest : public ScreenCallAppTest,
                              public ::testing::WithParamInterface<CaptureCase> {};

// Access is changed only after start, so launch sees access granted and only the later checks see
// the case's value.
TEST_P(ScreenCallCaptureTest, endsWithTheRightStatus) {
    const CaptureCase& c = GetParam();
    if (c.shotFails) shot = QImage();
    recognitionFails = c.recognitionFails;
    recognized = c.recognized;
    ScreenCallApp& app = start({"KestScreenCall"});
    accessGranted = c.accessAfterLaunch;
    runEventsUntilFinishedOrShowing();
    EXPECT_EQ(lines(), c.expected);
    // After the run has ended, a further capture must add no output.
    app.capture(nullptr);  // a second capture starts nothing
    EXPECT_EQ(lines(), c.expected);
}

// A recognition failure reads as "failed" while access is still granted, but as "permission" once
// access has gone.
INSTANTIATE_TEST_SUITE_P(
    Runs, ScreenCallCaptureTest,
    ::testing::Values(
        CaptureCase{"numbersFound",
                    false,
                    false,
                    true,
                    pictureMatches,
                    {R"({"status":"ready","count":2})", R"({"status":"showing"})"}},
        CaptureCase{"nothingFound",
                    false,
                    false,
                    true,
                    {},
                    {R"({"status":"ready","count":0})", R"({"status":"empty"})"}},
        CaptureCase{
            "recognitionFailsWithAccess", false, true, true, {}, {R"({"status":"failed"})"}},
        CaptureCase{"recognitionFailsWithoutAccess",
                    false,
                    true,
                    false,
                    {},
                    {R"({"status":"permission"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A null shot while access is still granted is reported as a failure.
TEST_F(ScreenCallAppTest, failedShotWithAccessFails) {
    shot = QImage();
    start({"KestScreenCall"});
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"failed"})"}));
}

// The first answer, true, lets the capture go ahead; the second, false, asked after the null shot,
// turns that failure into a permission request.
TEST_F(ScreenCallAppTest, failedShotAfterAccessWasRevokedAsksForPermission) {
    shot = QImage();
    accessAnswers = {true, false};
    start({"KestScreenCall"});
    EXPECT_EQ(lines(), (std::vector<std::string>{R"({"status":"permission"})"}));
}

}  // namespace
}  // namespace kest
