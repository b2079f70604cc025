/*
 * Checks prepareStandardStreams in forked children, so closing or redirecting descriptors 0 to 2
 * never touches the test runner. Closed standard input and standard error must come back as
 * /dev/null. An already open standard error must be left where it points. A write to a standard
 * error with no reader must fail without ending the process and without spilling onto standard
 * output. Each child returns a different nonzero code for each step that can fail, and inChild
 * hands that code to the parent.
 */
#include "KestSpeech/StandardStreams.hpp"

#include "Platform/SystemLog/ConsoleWriter.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

// Runs `check` in a child process and returns its exit status (-1 when it did not exit normally).
int inChild(const std::function<int()>& check) {
    const pid_t child = ::fork();
    // _exit leaves the child without running atexit handlers or flushing stdio, so the child's
    // copy of the test framework does no work of its own on the way out.
    if (child == 0) _exit(check());
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal, for example SIGPIPE from the broken-pipe test, shows up as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isDevNull(int descriptor) {
    // The descriptor counts only if it is a character device with the same device number as
    // /dev/null. A regular file or a pipe on it fails the check.
    struct stat opened {};
    struct stat devNull {};
    return ::fstat(descriptor, &opened) == 0 && ::stat("/dev/null", &devNull) == 0 && opened.st_rdev == devNull.st_rdev &&
           S_ISCHR(opened.st_mode);
}

TEST(StandardStreams, closedStandardDescriptorsAreHeldByDevNull) {
    EXPECT_EQ(inChild([] {
                  ::close(STDIN_FILENO);
                  ::close(STDERR_FILENO);
                  kest::prepareStandardStreams();
                  if (!isDevNull(STDIN_FILENO) || !isDevNull(STDERR_FILENO)) return 1;
                  // A file opened afterwards never takes the number of standard error.
                  const int file = ::open("/proc/self/stat", O_RDONLY);
                  // New descriptors take the lowest free number, and standard output was never
                  // closed. A result above 2 therefore shows that 0 and 2 were both taken by
                  // prepareStandardStreams.
                  return file > STDERR_FILENO ? 0 : 2;
              }),
              0);
}

TEST(StandardStreams, openDescriptorsAreLeftAlone) {
    EXPECT_EQ(inChild([] {
                  int fds[2];
                  // Standard error becomes the pipe's write end before the call, so the call meets
                  // an open descriptor it must keep.
                  if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0) return 1;
                  kest::prepareStandardStreams();
                  if (::write(STDERR_FILENO, "x", 1) != 1) return 2;
                  char byte = 0;
                  // The byte written through standard error must come out of the same pipe, which
                  // shows the descriptor was not swapped.
                  return ::read(fds[0], &byte, 1) == 1 && byte == 'x' ? 0 : 3;
              }),
              0);
}

// Standard error is a pipe nobody reads: the log line is lost, and standard output stays empty.
TEST(StandardStreams, anUnwritableStandardErrorIsNeverReportedOnStandardOutput) {
    int outPipe[2];
    ASSERT_EQ(::pipe(outPipe), 0);
    const int status = inChild([&] {
        int errPipe[2];
        // The read end is closed at once, so any write to errPipe[1] has no reader and fails with
        // EPIPE.
        if (::pipe(errPipe) != 0) return 1;
        ::close(errPipe[0]);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::close(outPipe[0]);
        kest::prepareStandardStreams();
        // Exit code 2 means the write to the readerless pipe was reported as done.
        return sonalith::systemlog::writeLineToStandardError("lost\n") ? 2 : 0;
    });
    ::close(outPipe[1]);
    char buffer[256];
    // The parent has closed its write end and the child has exited, so read returns 0 at end of
    // file when the child wrote nothing to standard output.
    const ssize_t count = ::read(outPipe[0], buffer, sizeof buffer);
    ::close(outPipe[0]);
    EXPECT_EQ(status, 0) << "the write to the broken pipe must fail, not kill the process";
    EXPECT_EQ(count, 0);
}

}  // namespace
