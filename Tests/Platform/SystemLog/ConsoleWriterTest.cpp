#include "Platform/SystemLog/ConsoleWriter.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Support/StandardStreamCapture.hpp"

namespace sonalith::systemlog {
namespace {

using sonalith::testing::captureStandardStreams;

TEST(ConsoleWriterTest, writesTheLineToStandardErrorOnly) {
    bool written = false;
    const auto captured = captureStandardStreams([&] { written = writeLineToStandardError("one line\n"); });
    EXPECT_TRUE(written);
    EXPECT_EQ(captured.standardError, "one line\n");
    EXPECT_EQ(captured.standardOutput, "");
}

TEST(ConsoleWriterTest, reportsAnUnwritableStandardErrorOnStandardOutput) {
    bool written = true;
    const auto captured =
        captureStandardStreams([&] { written = writeLineToStandardError("lost\n"); }, /*breakStandardError=*/true);
    EXPECT_FALSE(written);
    EXPECT_EQ(captured.standardOutput, "Failed to write to stderr: Bad file descriptor\n");
}

TEST(ConsoleWriterTest, saysNothingOnStandardOutputWhenTheReportIsOff) {
    setStandardOutputFallback(false);
    bool written = true;
    const auto captured =
        captureStandardStreams([&] { written = writeLineToStandardError("lost\n"); }, /*breakStandardError=*/true);
    setStandardOutputFallback(true);
    EXPECT_FALSE(written);
    EXPECT_EQ(captured.standardOutput, "");
}

// A child whose standard error is a closed pipe: the write fails with EPIPE (SIGPIPE ignored) and the
// child reports it on its standard output, which the parent reads. The read end is closed before the
// fork, so no process can hold it open while the child writes, however the two are scheduled.
TEST(ConsoleWriterTest, reportsABrokenPipeInAChildProcess) {
    int errPipe[2];
    int outPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    ASSERT_EQ(::pipe(outPipe), 0);
    ::close(errPipe[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::close(outPipe[0]);
        _exit(writeLineToStandardError("x\n") ? 0 : 3);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    std::string output;
    char buffer[256];
    ssize_t count = 0;
    while ((count = ::read(outPipe[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(count));
    ::close(outPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(output, "Failed to write to stderr: Broken pipe\n");
}

}  // namespace
}  // namespace sonalith::systemlog
