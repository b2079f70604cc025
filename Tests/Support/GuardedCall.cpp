#include "Support/GuardedCall.hpp"

#include "Platform/Base/StepHook.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>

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

void writeAll(int descriptor, const std::string& text) {
    for (size_t written = 0; written < text.size();) {
        const ssize_t count = write(descriptor, text.data() + written, text.size() - written);
        if (count <= 0) return;
        written += static_cast<size_t>(count);
    }
}

[[noreturn]] void runChild(const std::function<void()>& call, int reportTo, unsigned limitSeconds,
                           std::uintmax_t extraBytes) {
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
    _exit(0);
}

std::string readAll(int descriptor) {
    std::string text;
    char piece[4096];
    for (;;) {
        const ssize_t count = read(descriptor, piece, sizeof piece);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return text;
        text.append(piece, static_cast<size_t>(count));
    }
}

}  // namespace

std::string outcomeInChild(const std::function<void()>& call, unsigned limitSeconds, std::uintmax_t extraBytes) {
    int report[2];
    if (pipe(report) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start a child process");
    if (child == 0) {
        close(report[0]);
        runChild(call, report[1], limitSeconds, extraBytes);
    }
    close(report[1]);
    const std::string outcome = readAll(report[0]);
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        return "did not return within " + std::to_string(limitSeconds) + " s";
    }
    if (WIFSIGNALED(status)) return std::string("ended by signal ") + strsignal(WTERMSIG(status));
    return outcome;
}

std::string outcomeKilledAtStep(unsigned step, const std::function<void()>& call,
                                const std::function<void()>& atEachStep) {
    return outcomeInChild([&] {
        unsigned passed = 0;
        setStepHook([&] {
            if (atEachStep) atEachStep();
            if (++passed == step) kill(getpid(), SIGKILL);
        });
        call();
    });
}

}  // namespace sonalith::testsupport
