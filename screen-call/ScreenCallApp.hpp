#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen-call/PhoneMatch.hpp"
#include "screen-call/StatusReporter.hpp"

class QScreen;
class QTimer;

namespace kest {

class ScanWindow;

// What the application object asks of the machine. `system()` gives the real ones; tests give
// their own.
struct ScreenCallServices {
    // Recognition of a picture; may throw. Runs on a worker thread in normal mode.
    std::function<std::vector<PhoneMatch>(const QImage&)> recognize;
    // Whether the screen may be read now.
    std::function<bool()> screenAccessGranted;
    // One screenshot of a screen; a null image on failure.
    std::function<QImage(QScreen*)> captureScreen;
    // Whether the information properties turn the demonstration on.
    std::function<bool()> demoProperty;

    static ScreenCallServices system();
};

// The picker's application object: one per process, main thread only. It decides the run's mode
// when the application has started, captures the screen, shows the overlay and ends the run with
// exactly one terminal status through its StatusReporter.
class ScreenCallApp : public QObject {
    Q_OBJECT
public:
    // `sink` receives standard output's bytes; `terminate` ends the program.
    ScreenCallApp(std::vector<std::string> arguments, ScreenCallServices services,
                  StatusReporter::Sink sink, std::function<void()> terminate);
    ~ScreenCallApp() override;

    // Decides the mode and starts it; returns at once.
    void applicationDidFinishLaunching();

    void emit(const std::string& status, const std::optional<std::string>& number = std::nullopt);
    void finish(const std::string& status, const std::optional<std::string>& number = std::nullopt);

    // Captures `screen` and recognises the shot on a worker thread. Does nothing while an overlay
    // is up or after the run has ended.
    void capture(QScreen* screen);

    // Builds the overlay for `matches` over `picture` on `screen`, writes "showing", arms the
    // 60-second timer, the Escape monitor and the screen-change observers, and takes the focus.
    void show(const QImage& picture, QScreen* screen);

    // Takes the overlay down and ends the run with "cancelled" unless it has ended already.
    void dismiss();
    void cancel();
    // Ends the run with the number of match `tag`; a tag outside the list does nothing.
    void selectNumber(int tag);
    void applicationDidResignActive();

    ScanWindow* overlayWindow() const { return window.get(); }
    bool isFinished() const { return reporter_.isFinished(); }

private:
    void recognitionDone(const QImage& picture, QScreen* screen,
                         std::optional<std::vector<PhoneMatch>> result);
    void failDependingOnAccess();
    void runTestPicture(bool selfTest, QScreen* screen);
    QScreen* targetScreen() const;
    void watchScreenChanges();
    void removeKeyMonitor();

    std::unique_ptr<ScanWindow> window;
    std::vector<PhoneMatch> matches;
    QObject* monitor = nullptr;
    QTimer* dismissalTimer = nullptr;

    std::vector<std::string> arguments_;
    ScreenCallServices services_;
    StatusReporter reporter_;
    QPointer<QScreen> capturedScreen_;
    std::vector<QMetaObject::Connection> screenObservers_;
    std::jthread recognition_;  // joins on destruction, so no path can leave the worker running unowned
};

}  // namespace kest
