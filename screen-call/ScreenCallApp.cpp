/*
 * Runs one picker session on the main thread. applicationDidFinishLaunching() picks the mode, then
 * either recognises the built-in test picture at once or checks access, captures the target screen
 * and hands recognition to a worker thread. The worker's result returns through a queued call to
 * recognitionDone(), which reports "ready" and then either ends the run or calls show(). show()
 * arms the timeout, the Escape filter and the screen-change observers, each leading to dismiss(),
 * while a number button leads to selectNumber(). Every ending goes through the StatusReporter,
 * whose finish() writes only once.
 */
#include "screen-call/ScreenCallApp.hpp"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <utility>

#include "screen-call/LaunchOptions.hpp"
#include "screen-call/OverlayContent.hpp"
#include "screen-call/OverlayLayout.hpp"
#include "screen-call/PhoneMatches.hpp"
#include "screen-call/ScanWindow.hpp"
#include "screen-call/ScreenAccess.hpp"
#include "screen-call/ScreenCapture.hpp"
#include "screen-call/TestPicture.hpp"

namespace kest {
namespace {

// One minute after the overlay appears, it dismisses itself as cancelled.
constexpr int dismissalMilliseconds = 60'000;

// Sees every key press of the application before any widget does.
class EscapeMonitor : public QObject {
public:
    EscapeMonitor(QObject* parent, std::function<void()> onEscape)
        : QObject(parent), onEscape_(std::move(onEscape)) {}

protected:
    // Installed on the application, so Escape is consumed before the focused widget sees it; every
    // other event passes on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            onEscape_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onEscape_;
};

std::vector<NormalizedRect> boxesOf(const std::vector<PhoneMatch>& matches) {
    std::vector<NormalizedRect> boxes;
    for (const PhoneMatch& match : matches) boxes.push_back(match.box);
    return boxes;
}

}  // namespace

ScreenCallServices ScreenCallServices::system() {
    return {
        .recognize = [](const QImage& picture) { return phoneMatches(picture); },
        .screenAccessGranted = [] { return kest::screenAccessGranted(); },
        .captureScreen = [](QScreen* screen) { return kest::captureScreen(screen); },
        .demoProperty = [] { return demoPropertyIsOn(informationPropertiesPath()); },
    };
}

ScreenCallApp::ScreenCallApp(std::vector<std::string> arguments, ScreenCallServices services,
                             StatusReporter::Sink sink, std::function<void()> terminate)
    : arguments_(std::move(arguments)),
      services_(std::move(services)),
      reporter_(
          std::move(sink), [this] { return matches.size(); }, std::move(terminate)) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                // Any state other than active, such as another application taking the focus, takes
                // down an overlay that is up.
                if (state != Qt::ApplicationActive) applicationDidResignActive();
            });
}

ScreenCallApp::~ScreenCallApp() {
    // Waits for a still-running worker so that it never outlives the object it posts back to.
    if (recognition_.joinable()) recognition_.join();
    removeKeyMonitor();
}

void ScreenCallApp::emit(const std::string& status, const std::optional<std::string>& number) {
    reporter_.emit(status, number);
}

void ScreenCallApp::finish(const std::string& status, const std::optional<std::string>& number) {
    reporter_.finish(status, number);
}

QScreen* ScreenCallApp::targetScreen() const {
    const QList<QScreen*> screens = QGuiApplication::screens();
    std::vector<ScreenFrame> frames;
    std::optional<std::size_t> mainScreen;
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QRect g = screens[i]->geometry();
        frames.push_back({g.x(), g.y(), g.width(), g.height()});
        if (screens[i] == QGuiApplication::primaryScreen())
            mainScreen = static_cast<std::size_t>(i);
    }
    const QPoint pointer = QCursor::pos();
    const std::optional<std::size_t> index =
        targetScreenIndex(pointer.x(), pointer.y(), frames, mainScreen);
    // A missing index gives null, which both launch paths turn into "failed".
    return index ? screens[static_cast<qsizetype>(*index)] : nullptr;
}

void ScreenCallApp::applicationDidFinishLaunching() {
    const LaunchMode mode = launchMode(arguments_, services_.demoProperty);
    if (mode == LaunchMode::watch) {
        finish("cancelled");
        return;
    }
    QScreen* screen = targetScreen();
    if (screen == nullptr) {
        finish("failed");
        return;
    }
    // Both test modes skip the access check and the worker thread, recognising the built-in
    // picture synchronously.
    if (mode == LaunchMode::selfTest || mode == LaunchMode::demonstration) {
        runTestPicture(mode == LaunchMode::selfTest, screen);
        return;
    }
    // On X11 there is nothing to request: the check and the request are the same question.
    if (!services_.screenAccessGranted()) {
        finish("permission");
        return;
    }
    capture(screen);
}

void ScreenCallApp::runTestPicture(bool selfTest, QScreen* screen) {
    const QImage picture = syntheticImage();
    try {
        matches = services_.recognize(picture);
    } catch (...) {
        finish("failed");
        return;
    }
    if (selfTest) {
        finish(selfTestPassed(matches) ? "self-test-passed" : "failed");
        return;
    }
    show(picture, screen);
}

void ScreenCallApp::failDependingOnAccess() {
    // A failed capture or recognition is reported as "permission" when access is now refused, else
    // as "failed".
    finish(services_.screenAccessGranted() ? "failed" : "permission");
}

void ScreenCallApp::capture(QScreen* screen) {
    // Repeated calls are ignored while an overlay is up, after the run has ended, or while a
    // worker is running or not yet joined.
    if (window || isFinished() || recognition_.joinable()) return;
    if (screen == nullptr || !QGuiApplication::screens().contains(screen)) {
        finish("failed");
        return;
    }
    const QImage shot = services_.captureScreen(screen);
    if (shot.isNull()) {
        failDependingOnAccess();
        return;
    }
    // Held as a QPointer, so a screen unplugged during recognition reads as null when the result
    // arrives.
    capturedScreen_ = screen;
    // Recognition takes seconds; the event loop keeps running meanwhile. The worker touches no
    // field of this object and hands its result back through the event queue.
    recognition_ = std::jthread([this, shot, recognize = services_.recognize] {
        std::optional<std::vector<PhoneMatch>> result;
        try {
            result = recognize(shot);
        } catch (...) {
            // Any exception becomes an empty optional, which recognitionDone() treats as a
            // failure.
            result.reset();
        }
        QMetaObject::invokeMethod(
            this,
            [this, shot, result = std::move(result)] {
                // capturedScreen_ is read here, on the main thread, when the queued call runs
                // rather than when the worker posts it.
                recognitionDone(shot, capturedScreen_.data(), result);
            },
            Qt::QueuedConnection);
    });
}

void ScreenCallApp::recognitionDone(const QImage& picture, QScreen* screen,
                                    std::optional<std::vector<PhoneMatch>> result) {
    // The worker has nothing left to do after posting, so the join only waits for it to exit;
    // afterwards recognition_ is no longer joinable, which capture() checks.
    if (recognition_.joinable()) recognition_.join();
    if (!result) {
        failDependingOnAccess();
        return;
    }
    matches = std::move(*result);
    // If the run has already ended, the matches are kept but no further status is written.
    if (isFinished()) return;
    emit("ready");
    if (matches.empty()) {
        finish("empty");
        return;
    }
    // A screen removed during recognition leaves the QPointer null.
    if (screen == nullptr) {
        finish("failed");
        return;
    }
    show(picture, screen);
}

void ScreenCallApp::show(const QImage& picture, QScreen* screen) {
    const QRect frame = screen->geometry();
    auto overlay = std::make_unique<ScanWindow>();
    overlay->setWindowTitle(OverlayText::windowTitle);
    overlay->setGeometry(frame);
    const OverlayLayout layout = OverlayLayout::make(frame.width(), frame.height(), picture.width(),
                                                     picture.height(), boxesOf(matches));
    const OverlayContent content = OverlayContent::build(*overlay, picture, matches, layout);
    connect(content.cancelButton, &QPushButton::clicked, this, &ScreenCallApp::cancel);
    for (QPushButton* button : content.numberButtons) {
        connect(button, &QPushButton::clicked, this,
                [this, button] { selectNumber(button->property("tag").toInt()); });
    }

    window = std::move(overlay);
    emit("showing");

    // A repeated show() stops the previous timer before replacing it.
    if (dismissalTimer != nullptr) dismissalTimer->stop();
    dismissalTimer = new QTimer(this);
    dismissalTimer->setSingleShot(true);
    connect(dismissalTimer, &QTimer::timeout, this, &ScreenCallApp::dismiss);
    dismissalTimer->start(dismissalMilliseconds);

    // Any earlier Escape monitor is removed first, so only one filter is ever installed.
    removeKeyMonitor();
    monitor = new EscapeMonitor(this, [this] { dismiss(); });
    qApp->installEventFilter(monitor);

    watchScreenChanges();

    // winId() forces the native window into existence, which joinAllWorkspaces() needs in order to
    // set its property.
    window->winId();
    window->joinAllWorkspaces();
    // Full-screen state lets a window manager put the overlay above its panels; without one the
    // geometry set above already covers the screen.
    window->showFullScreen();
    window->raise();
    window->activateWindow();
    content.cancelButton->setFocus();
}

void ScreenCallApp::watchScreenChanges() {
    // Old connections are dropped first, so repeated shows do not stack duplicate cancel calls.
    for (const QMetaObject::Connection& c : screenObservers_) disconnect(c);
    screenObservers_.clear();
    screenObservers_.push_back(
        connect(qGuiApp, &QGuiApplication::screenAdded, this, &ScreenCallApp::cancel));
    screenObservers_.push_back(
        connect(qGuiApp, &QGuiApplication::screenRemoved, this, &ScreenCallApp::cancel));
    screenObservers_.push_back(
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &ScreenCallApp::cancel));
    // Only the screens present now are watched for geometry changes; a new screen is caught by
    // screenAdded instead.
    for (QScreen* screen : QGuiApplication::screens()) {
        screenObservers_.push_back(
            connect(screen, &QScreen::geometryChanged, this, &ScreenCallApp::cancel));
    }
}

void ScreenCallApp::removeKeyMonitor() {
    if (monitor == nullptr) return;
    if (qApp != nullptr) qApp->removeEventFilter(monitor);
    delete monitor;
    monitor = nullptr;
}

void ScreenCallApp::dismiss() {
    // Moving the window out first leaves `window` null, so a re-entrant call or
    // applicationDidResignActive() sees no overlay.
    if (std::unique_ptr<ScanWindow> closing = std::move(window)) {
        closing->close();
        // Deleted once the event that got us here has been handled by its widgets.
        closing.release()->deleteLater();
    }
    if (dismissalTimer != nullptr) dismissalTimer->stop();
    if (monitor != nullptr) {
        qApp->removeEventFilter(monitor);
        // Deletion is deferred because dismiss() may be running inside this monitor's own
        // eventFilter after Escape was pressed.
        monitor->deleteLater();
        monitor = nullptr;
    }
    // finish() writes only the first terminal status, so a dismissal after a selection adds
    // nothing.
    finish("cancelled");
}

void ScreenCallApp::cancel() {
    dismiss();
}

void ScreenCallApp::selectNumber(int tag) {
    // A negative or too-large tag is ignored rather than used to index out of range.
    if (tag < 0 || static_cast<std::size_t>(tag) >= matches.size()) return;
    finish("selected", matches[static_cast<std::size_t>(tag)].number);
}

void ScreenCallApp::applicationDidResignActive() {
    if (window) dismiss();
}

}  // namespace kest
