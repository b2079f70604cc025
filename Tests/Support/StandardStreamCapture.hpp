#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace sonalith::testing {

// What a piece of code wrote to the process's standard output and standard error descriptors.
struct CapturedStreams {
    std::string standardOutput;
    std::string standardError;
};

namespace detail {

inline std::string readWhole(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    return text;
}

}  // namespace detail

// Runs `action` with descriptors 1 and 2 pointing at temporary files and returns what reached them.
// With `breakStandardError`, descriptor 2 is instead a read-only descriptor, so every write to it fails
// with EBADF. Works on descriptors, so it sees write(2) calls as well as stdio. Not thread-safe.
inline CapturedStreams captureStandardStreams(const std::function<void()>& action, bool breakStandardError = false) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* outFile = std::tmpfile();
    std::FILE* errFile = std::tmpfile();
    const int brokenDescriptor = breakStandardError ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (outFile == nullptr || errFile == nullptr || (breakStandardError && brokenDescriptor < 0)) {
        throw std::runtime_error("cannot prepare the capture files");
    }
    // Restored however `action` ends: an exception that escaped with the streams still captured
    // would swallow the test's own report of it.
    struct Redirection {
        int savedOut = ::dup(STDOUT_FILENO);
        int savedErr = ::dup(STDERR_FILENO);
        int brokenDescriptor;
        ~Redirection() {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOut, STDOUT_FILENO);
            ::dup2(savedErr, STDERR_FILENO);
            ::close(savedOut);
            ::close(savedErr);
            if (brokenDescriptor >= 0) ::close(brokenDescriptor);
        }
    };
    {
        const Redirection redirection{.brokenDescriptor = brokenDescriptor};
        ::dup2(::fileno(outFile), STDOUT_FILENO);
        ::dup2(breakStandardError ? brokenDescriptor : ::fileno(errFile), STDERR_FILENO);
        action();
    }
    CapturedStreams captured{detail::readWhole(outFile), detail::readWhole(errFile)};
    std::fclose(outFile);
    std::fclose(errFile);
    return captured;
}

}  // namespace sonalith::testing
