/*
 * Runs a call in a forked child that reports its outcome as text through a pipe; the parent reads
 * that pipe to its end, reaps the child and turns a death by SIGALRM or another signal into words.
 * Before calling, the child arms an alarm and caps its address-space growth. ChildCall also lets a
 * test catch the child stopped by SIGSTOP or waiting on a lock, via /proc/locks, and its
 * destructor kills and reaps any child not yet reaped. The outcome is read before waiting, so a
 * report larger than the pipe buffer cannot leave the child blocked in write while the parent
 * waits.
 */
#include "Support/GuardedCall.hpp"

#include "Platform/Base/StepHook.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <thread>

namespace sonalith::testsupport {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kIsSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kIsSanitized = true;
#else
constexpr bool kIsSanitized = false;
#endif
#else
constexpr bool kIsSanitized = false;
#endif

// The first field of /proc/self/statm is the process size in pages. The soft limit becomes that
// size plus `extraBytes`, for example 100000 pages of 4096 bytes plus 2 GiB, and the hard limit is
// left as read.
void capAddressSpaceGrowth(std::uintmax_t extraBytes) {
    if (kIsSanitized) return;
    std::uintmax_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto current = pages * static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(current + extraBytes);
    setrlimit(RLIMIT_AS, &limit);
}

// write may take only part of the text, so it loops from where it stopped. It gives up on an error
// or a zero count.
void writeAll(int descriptor, const std::string& text) {
    for (size_t written = 0; written < text.size();) {
        const ssize_t count = write(descriptor, text.data() + written, text.size() - written);
        if (count <= 0) return;
        written += static_cast<size_t>(count);
    }
}

[[noreturn]] void runChild(const std::function<void()>& call, int reportTo, unsigned limitSeconds,
                           std::uintmax_t extraBytes) {
    // With the default action restored, the alarm ends the child by SIGALRM, which outcome() words
    // as a time-out.
    std::signal(SIGALRM, SIG_DFL);
    alarm(limitSeconds);
    capAddressSpaceGrowth(extraBytes);
    std::string outcome = "returned";
    try {
        call();
    } catch (const std::exception& error) {
        outcome = error.what();
    } catch (...) {
        outcome = "threw something that is not a std::exception";
    }
    writeAll(reportTo, outcome);
    // _exit ends the forked copy of the test process without running its destructors or exit
    // handlers. The pipe text, not the exit status, carries the result.
    _exit(0);
}

std::string readAll(int descriptor) {
    std::string text;
    char piece[4096];
    for (;;) {
        // The loop ends only at end of file, when every write end is closed, so it returns once
        // the child has exited or closed its end. Reads broken by a signal are retried.
        const ssize_t count = read(descriptor, piece, sizeof piece);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return text;
        text.append(piece, static_cast<size_t>(count));
    }
}

// Whether the process `child` waits for a lock that another holds: /proc/locks lists each such
// wait as "<n>: -> FLOCK  ADVISORY  WRITE <pid> ...".
bool isWaitingForALock(pid_t child) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, mode, access;
        pid_t owner = 0;
        // A held lock's line has the lock kind where the arrow would be, so only lines of waiters
        // whose pid is `child` match.
        if (words >> number >> arrow >> kind >> mode >> access >> owner && arrow == "->" && owner == child) return true;
    }
    return false;
}

}  // namespace

ChildCall::ChildCall(const std::function<void()>& call, unsigned limitSeconds, std::uintmax_t extraBytes)
    : limitSeconds_(limitSeconds) {
    int report[2];
    // The pipe is made before the fork so both processes share it. Each side closes the end it
    // does not use, and the parent's close of the write end is what lets readAll see end of file.
    if (pipe(report) != 0) throw std::runtime_error("cannot make a pipe");
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("cannot start a child process");
    if (child_ == 0) {
        close(report[0]);
        runChild(call, report[1], limitSeconds, extraBytes);
    }
    close(report[1]);
    report_ = report[0];
}

ChildCall::~ChildCall() {
    if (!hasEnded_) {
        // Only a child not yet reaped is killed, and it is then reaped so no zombie is left
        // behind.
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(report_);
}

void ChildCall::noteEnd(int status) {
    hasEnded_ = true;
    status_ = status;
}

bool ChildCall::waitUntilStopped() {
    if (hasEnded_) return false;
    int status = 0;
    // WUNTRACED also reports a stop. Any other status is an end and is kept for outcome().
    while (waitpid(child_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) return true;
    noteEnd(status);
    return false;
}

void ChildCall::letGo() { kill(child_, SIGCONT); }

bool ChildCall::waitUntilEndedOrWaitingForALock() {
    // A wait for a lock shows nowhere but in /proc/locks, so it is looked for until it shows; the
    // child's own time limit ends the looking should it do neither.
    for (;;) {
        if (hasEnded_) return true;
        int status = 0;
        // A reaped end is noted, and the next pass of the loop returns true.
        if (waitpid(child_, &status, WNOHANG) == child_) {
            noteEnd(status);
            continue;
        }
        if (isWaitingForALock(child_)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string ChildCall::outcome() {
    const std::string outcome = readAll(report_);
    if (!hasEnded_) {
        int status = 0;
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        noteEnd(status);
    }
    // The time-out is checked first because it is also a signal death.
    if (WIFSIGNALED(status_) && WTERMSIG(status_) == SIGALRM) {
        return "did not return within " + std::to_string(limitSeconds_) + " s";
    }
    if (WIFSIGNALED(status_)) return std::string("ended by signal ") + strsignal(WTERMSIG(status_));
    return outcome;
}

// The parent sees this stop through waitUntilStopped and resumes it with letGo.
void stopHere() { raise(SIGSTOP); }

std::function<void()> onceAt(std::function<bool()> isDue, std::function<void()> action) {
    // isDone is set before the action runs, so steps that the action itself passes find it done
    // and return at once.
    return [isDue = std::move(isDue), action = std::move(action), isDone = false]() mutable {
        if (isDone || !isDue()) return;
        isDone = true;
        action();
    };
}

std::string outcomeInChild(const std::function<void()>& call, unsigned limitSeconds, std::uintmax_t extraBytes) {
    // The temporary ChildCall is reaped inside outcome(), so its destructor only closes the pipe.
    return ChildCall(call, limitSeconds, extraBytes).outcome();
}

std::string outcomeKilledAtStep(unsigned step, const std::function<void()>& call,
                                const std::function<void()>& atEachStep) {
    return outcomeInChild([&] {
        unsigned passed = 0;
        // The hook is installed only in the child. atEachStep runs before the count, so it also
        // runs at the step that kills, and SIGKILL cannot be caught, so the outcome is a signal
        // end.
        setStepHook([&] {
            if (atEachStep) atEachStep();
            if (++passed == step) kill(getpid(), SIGKILL);
        });
        call();
    });
}

}  // namespace sonalith::testsupport
