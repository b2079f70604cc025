/*
 * Starts and supervises child processes for the screen-call tests with posix_spawnp, reading their
 * output through close-on-exec pipes and bounding every wait by a deadline. ChildProcess owns one
 * child: readLine fills a buffer from the output pipe until a line feed arrives, while
 * restOfOutput and standardError drain what is left without blocking. runCommand builds a
 * ChildProcess, waits for it and collects its output. XvfbSession spawns Xvfb with -displayfd 3,
 * reads the display number it writes there, and stops the server with SIGTERM, then SIGKILL if it
 * has not ended within two seconds.
 */
#include "XvfbSession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace kest::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps each parent entry whose name (the text before the first '=') no override shares, then
// appends the overrides. With DISPLAY=:1 in the parent and DISPLAY=:5 given, only DISPLAY=:5
// reaches the child.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string item(*entry);
        const std::string name = item.substr(0, item.find('='));
        bool overridden = false;
        for (const std::string& o : overrides) overridden |= o.substr(0, o.find('=')) == name;
        if (!overridden) result.push_back(item);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// The pointers point into `strings` and stay valid only while that vector lives unchanged. The
// trailing null ends the list as posix_spawnp requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Spawns with the given descriptors as the child's 1, 2 and (optionally) 3; -1 means /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int out, int err, int extra = -1) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = mergedEnvironment(environment);
    std::vector<char*> argPointers = pointers(args);
    std::vector<char*> envPointers = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null in every case, so the child reads nothing from the test's own
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The copy becomes descriptor 3, matching Xvfb's -displayfd 3. dup2 clears close-on-exec on
    // the copy, so it survives the exec while the close-on-exec original does not.
    if (extra >= 0) posix_spawn_file_actions_adddup2(&actions, extra, 3);
    pid_t pid = -1;
    // On failure pid stays -1, which isStarted and both destructors take as no child.
    if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argPointers.data(),
                     envPointers.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads what is available on `fd` into `buffer`, waiting at most until `deadline`. False at end
// of output or on time-out.
bool readSome(int fd, std::string& buffer, Clock::time_point deadline) {
    // The remaining time becomes the poll timeout in milliseconds. A deadline already passed, a
    // poll timeout or error, end of file (read returns 0) and a read error all return false, which
    // ends the callers' loops.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Switches the descriptor to non-blocking and reads until read returns 0 or fails (EAGAIN on an
// empty pipe whose writer is still open). It therefore returns at once with whatever is buffered
// instead of waiting on a running child.
std::string drain(int fd) {
    std::string text;
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// Polls waitpid without blocking every 10 ms. Exit by a signal maps to -1, and so does a waitpid
// error such as a child already reaped; nullopt means still running at the deadline.
std::optional<int> waitBounded(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// After SIGTERM the child gets two seconds; then SIGKILL and a blocking waitpid reap it so no
// zombie stays behind.
void stop(pid_t pid) {
    kill(pid, SIGTERM);
    if (!waitBounded(pid, std::chrono::milliseconds(2000))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
    int out[2];
    int err[2];
    // If either pipe fails, the constructor returns with pid_, outFd_ and errFd_ all -1, so
    // isStarted is false and the destructor closes nothing.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    pid_ = spawn(argv, environment, out[1], err[1]);
    // The parent's write ends must be closed, or reads on the read ends would never see end of
    // file after the child exits.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
    // exitStatus_ is set only when waitForExit reaped the child, so a child never waited for, or
    // still running at that wait's timeout, is stopped here.
    if (pid_ > 0 && !exitStatus_) stop(pid_);
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Lines already buffered are returned before any read, so one read that brings several
        // lines serves the following calls. Bytes after the last line feed stay in outBuffer_.
        const std::size_t end = outBuffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = outBuffer_.substr(0, end);
            outBuffer_.erase(0, end + 1);
            return line;
        }
        if (outFd_ < 0 || !readSome(outFd_, outBuffer_, deadline)) return std::nullopt;
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    // A recorded status is returned again without a second waitpid, which would fail on a child
    // already reaped.
    if (!exitStatus_) exitStatus_ = waitBounded(pid_, timeout);
    return exitStatus_;
}

std::string ChildProcess::restOfOutput() {
    // A moved-from string is valid but unspecified, hence the clear.
    std::string rest = std::move(outBuffer_);
    outBuffer_.clear();
    if (outFd_ >= 0) rest += drain(outFd_);
    return rest;
}

std::string ChildProcess::standardError() {
    // Only what is already in the pipe comes back, since drain does not wait for the child.
    return errFd_ >= 0 ? drain(errFd_) : "";
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout) {
    ChildProcess child(argv, environment);
    CommandResult result;
    // On timeout exitStatus stays empty, and the ChildProcess destructor stops the child when
    // `child` leaves scope.
    result.exitStatus = child.waitForExit(timeout);
    result.output = child.restOfOutput();
    return result;
}

XvfbSession::XvfbSession() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // -displayfd 3 has Xvfb pick a free display and write its number, ended by a line feed, to
    // descriptor 3. -noreset keeps the server as it is when its last client disconnects.
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-br", "-nolisten",
                  "tcp", "-noreset"},
                 {}, -1, -1, fds[1]);
    close(fds[1]);
    std::string number;
    // Reads until a line feed, end of the pipe or 15 seconds. display_ is set only from a complete
    // line, so a server that never reported one leaves isRunning false.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (pid_ > 0 && number.find('\n') == std::string::npos &&
           readSome(fds[0], number, deadline)) {
    }
    close(fds[0]);
    if (pid_ > 0 && number.find('\n') != std::string::npos) {
        // For "5\n" the display becomes ":5".
        display_ = ":" + number.substr(0, number.find('\n'));
    }
}

XvfbSession::~XvfbSession() {
    // The server is stopped even when it never reported a display.
    if (pid_ > 0) stop(pid_);
}

std::vector<std::string> XvfbSession::environment() const {
    // QT_QPA_PLATFORM=xcb selects Qt's X11 platform plugin, so a Qt program draws on this server.
    return {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"};
}

}  // namespace kest::testing
