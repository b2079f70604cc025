// KestScreenCall: snapshot the screen under the pointer, offer the telephone numbers found on it,
// and report the pick as status lines on standard output.
#include <QApplication>
#include <QTimer>
#include <clocale>
#include <csignal>
#include <string>
#include <vector>

#include "screen-call/LaunchOptions.hpp"
#include "screen-call/ScreenAccess.hpp"
#include "screen-call/ScreenCallApp.hpp"
#include "screen-call/StatusReporter.hpp"

namespace {

// Standard output carries the protocol and standard error stays silent, so the toolkit's own
// diagnostics are dropped.
void dropToolkitMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

bool usesX11() {
    return qgetenv("QT_QPA_PLATFORM") == "xcb";
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that has gone must not end the process with a signal: the exit status stays 0.
    std::signal(SIGPIPE, SIG_IGN);
    qInstallMessageHandler(dropToolkitMessage);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");

    const std::vector<std::string> arguments(argv, argv + argc);
    auto services = kest::ScreenCallServices::system();

    // The toolkit aborts when it cannot reach the display, so that case is settled first.
    if (usesX11() && !kest::displayCanBeOpened()) {
        kest::StatusReporter reporter(kest::StatusReporter::writeToStandardOutput, nullptr,
                                      nullptr);
        reporter.finish(
            kest::statusWithoutDisplay(kest::launchMode(arguments, services.demoProperty)));
        return 0;
    }

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Text recognition reads numbers in the C locale whatever the user's settings.
    std::setlocale(LC_NUMERIC, "C");

    kest::ScreenCallApp screenCall(arguments, std::move(services),
                                   kest::StatusReporter::writeToStandardOutput,
                                   [] { QCoreApplication::exit(0); });
    QTimer::singleShot(0, &screenCall,
                       [&screenCall] { screenCall.applicationDidFinishLaunching(); });
    QApplication::exec();
    return 0;
}
