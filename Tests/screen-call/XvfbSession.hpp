#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kest::testing {

// A child process with its standard output (and standard error) read through pipes. Waits are
// bounded; the destructor kills a child that is still running.
class ChildProcess {
public:
    // `argv[0]` is looked up on PATH; `environment` entries ("NAME=value") override the parent's.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool isStarted() const { return pid_ > 0; }

    // The next line of standard output without its line feed; nothing when none came in time or
    // the output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // The exit status; nothing when the child is still running after `timeout`, -1 when a signal
    // ended it.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    // Everything the child wrote after the lines already read (call after it has exited).
    std::string restOfOutput();
    std::string standardError();

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string outBuffer_;
    std::optional<int> exitStatus_;
};

// Runs a command to its end (at most `timeout`) and gives its exit status (nothing on time-out)
// and standard output.
struct CommandResult {
    std::optional<int> exitStatus;
    std::string output;
};
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout);

// A private Xvfb server on a free display number, 1280 x 800, black root window, no window
// manager. Stopped by the destructor.
class XvfbSession {
public:
    XvfbSession();
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    bool isRunning() const { return !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }
    // DISPLAY and QT_QPA_PLATFORM for a program that should run on this server.
    std::vector<std::string> environment() const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kest::testing
