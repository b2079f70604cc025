/*
 * Checks the logger's console output and its static helpers. Each console test runs logging inside
 * captureStandardStreams, which returns what the lambda wrote to standard output and standard
 * error. The text is then matched against a pattern built from clockPattern, the level word,
 * "Sonalith." plus the category, and the message. SONALITH_SYSLOG_LEVEL is unset right after the
 * logger is made and before it logs, so these tests rely on the setting being read at
 * construction. The default subsystem and TZ are process-wide, so each test that changes them puts
 * them back.
 */
#include "Sonalith/Shared/AppLogger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "Sonalith/Shared/LogConsole.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/StandardStreamCapture.hpp"

namespace sonalith {
namespace {

using ::testing::MatchesRegex;
using Level = AppLogger::Level;
using sonalith::testing::captureStandardStreams;

// Only the shape of the stamp is checked: the ranges allow hour 29 or second 69, so any
// HH:MM:SS.mmm from the wall clock passes.
constexpr const char* clockPattern = "\\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}\\] ";

// The console line without its final line feed, which must be there exactly once.
std::string lineBody(const std::string& line) {
    // Returning early on an empty line keeps line.back() below from reading past an empty string;
    // the failure is already recorded.
    EXPECT_FALSE(line.empty());
    if (line.empty()) return line;
    EXPECT_EQ(line.back(), '\n');
    // The first line feed must be the last character, so "a\nb\n" fails here (find gives 1, not
    // 3), proving there is exactly one.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    return line.substr(0, line.size() - 1);
}

// Pairs a member-function pointer to one of the const noexcept level methods with a test name and
// the word the console must print.
struct SeriousCase {
    const char* name;
    void (AppLogger::*operation)(std::string_view) const noexcept;
    const char* word;
};

class AppLoggerSeriousLevelTest : public ::testing::TestWithParam<SeriousCase> {};

TEST_P(AppLoggerSeriousLevelTest, writesOneBracketedLineToStandardErrorOnly) {
    const AppLogger logger("com.quenwave", "DownloadUtils");
    // The subsystem given here does not appear on the console; the bracket always shows
    // "Sonalith." followed by the category.
    const auto captured = captureStandardStreams([&] { (logger.*GetParam().operation)("retrying in 2 s"); });
    EXPECT_EQ(captured.standardOutput, "");
    EXPECT_THAT(lineBody(captured.standardError),
                MatchesRegex(std::string(clockPattern) + "\\[" + GetParam().word +
                             "\\] \\[Sonalith\\.DownloadUtils\\] retrying in 2 s"));
}

// The naming lambda turns each case into a readable suffix such as "warning" instead of a numeric
// index.
INSTANTIATE_TEST_SUITE_P(Levels, AppLoggerSeriousLevelTest,
                         ::testing::Values(SeriousCase{"warning", &AppLogger::warning, "WARN"},
                                           SeriousCase{"error", &AppLogger::error, "ERROR"},
                                           SeriousCase{"fault", &AppLogger::fault, "FAULT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppLoggerTest, lowerLevelsNeverReachStandardOutputOrError) {
    // Even with every system-log type enabled, these levels go to the system log only.
    ::setenv("SONALITH_SYSLOG_LEVEL", "debug", 1);
    // With the system log at its most verbose, the logger still keeps debug, info and notice off
    // both standard streams.
    const AppLogger logger("AsrManager");
    ::unsetenv("SONALITH_SYSLOG_LEVEL");
    const auto captured = captureStandardStreams([&] {
        logger.debug("d");
        logger.info("i");
        logger.notice("n");
    });
    EXPECT_EQ(captured.standardOutput, "");
    EXPECT_EQ(captured.standardError, "");
}

// Turning the system log off does not silence the standard-error echo of a warning.
TEST(AppLoggerTest, warningReachesStandardErrorWhileSystemLogIsOff) {
    ::setenv("SONALITH_SYSLOG_LEVEL", "off", 1);
    const AppLogger logger("AsrManager");
    ::unsetenv("SONALITH_SYSLOG_LEVEL");
    const auto captured = captureStandardStreams([&] { logger.warning("w"); });
    EXPECT_THAT(lineBody(captured.standardError),
                MatchesRegex(std::string(clockPattern) + "\\[WARN\\] \\[Sonalith\\.AsrManager\\] w"));
}

TEST(AppLoggerTest, emptyMessageEndsWithBracketBlankAndLineFeed) {
    const AppLogger logger("ASR");
    const auto captured = captureStandardStreams([&] { logger.error(""); });
    // An empty message still leaves the blank after the category bracket before the line feed.
    EXPECT_THAT(captured.standardError, ::testing::EndsWith("[ERROR] [Sonalith.ASR] \n"));
}

TEST(AppLoggerTest, messageIsWrittenUnchangedIncludingLineFeedsAndPercentSigns) {
    const AppLogger logger("ASR");
    // The message is not used as a format string: "%s" stays literal and the inner line feed is
    // not escaped; lineBody is not used because it would reject that line feed.
    const auto captured = captureStandardStreams([&] { logger.warning("100% done\nnext %s"); });
    EXPECT_THAT(captured.standardError, ::testing::EndsWith("[WARN] [Sonalith.ASR] 100% done\nnext %s\n"));
}

TEST(AppLoggerTest, reportsFailedStandardErrorWriteOnStandardOutput) {
    const AppLogger logger("ASR");
    // With standard error broken, the failure is reported on standard output using the system's
    // error text for a bad descriptor.
    const auto captured = captureStandardStreams([&] { logger.fault("lost"); }, /*breakStandardError=*/true);
    EXPECT_EQ(captured.standardOutput, "Failed to write to stderr: Bad file descriptor\n");
}

TEST(AppLoggerTest, consoleLineShowsLocalTimeWithTruncatedMilliseconds) {
    const char* savedZone = std::getenv("TZ");
    // The value is copied before setenv, because setenv may invalidate the pointer that getenv
    // returned.
    const std::string restoreZone = savedZone ? savedZone : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2024-05-01 14:03:07.215999 UTC
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1714572187)) +
                      std::chrono::microseconds(215999);
    // consoleLine takes the time point as an argument, so the stamp can be pinned; TZ is UTC only
    // for this call.
    const std::string line = AppLogger::consoleLine(Level::warning, "AsrManager", "slow", time);
    if (savedZone) {
        ::setenv("TZ", restoreZone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    // 215999 µs prints as 215, not 216: milliseconds are truncated rather than rounded.
    EXPECT_EQ(line, "[14:03:07.215] [WARN] [Sonalith.AsrManager] slow\n");
}

TEST(AppLoggerTest, consoleWordsOfEveryLevel) {
    EXPECT_STREQ(AppLogger::consoleWord(Level::debug), "DEBUG");
    EXPECT_STREQ(AppLogger::consoleWord(Level::info), "INFO");
    EXPECT_STREQ(AppLogger::consoleWord(Level::notice), "NOTICE");
    EXPECT_STREQ(AppLogger::consoleWord(Level::warning), "WARN");
    EXPECT_STREQ(AppLogger::consoleWord(Level::error), "ERROR");
    EXPECT_STREQ(AppLogger::consoleWord(Level::fault), "FAULT");
}

TEST(AppLoggerTest, levelFromRawValueAcceptsOnlyZeroToFive) {
    for (int raw = 0; raw <= 5; ++raw) {
        ASSERT_TRUE(AppLogger::levelFromRawValue(raw).has_value()) << raw;
        // The enum's underlying values are exactly 0 to 5, so a raw value round-trips through the
        // cast.
        EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
    }
    EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
}

// The default subsystem is copied when a logger is made: changing it afterwards leaves older
// loggers and copies untouched.
TEST(AppLoggerTest, subsystemIsCapturedWhenTheLoggerIsMade) {
    const std::string original = AppLogger::defaultSubsystem();
    EXPECT_EQ(original, "com.quenwave");
    const AppLogger before("Before");
    AppLogger::setDefaultSubsystem("com.example.host");
    const AppLogger after("After");
    const AppLogger explicitSubsystem("com.sonalith.tts", "PocketTtsModelStore");
    // The original default is restored before any expectation runs, so later tests see the usual
    // subsystem whatever happens below.
    AppLogger::setDefaultSubsystem(original);

    EXPECT_EQ(before.subsystem(), "com.quenwave");
    EXPECT_EQ(after.subsystem(), "com.example.host");
    EXPECT_EQ(explicitSubsystem.subsystem(), "com.sonalith.tts");
    EXPECT_EQ(explicitSubsystem.category(), "PocketTtsModelStore");
    const AppLogger copy = after;
    EXPECT_EQ(copy.subsystem(), "com.example.host");
    EXPECT_EQ(copy.category(), "After");
}

TEST(AppLoggerTest, defaultSubsystemMayBeSetWhileLoggersAreMadeOnOtherThreads) {
    const std::string original = AppLogger::defaultSubsystem();
    const std::string longName(64, 'x');
    std::thread writer([&] {
        // Alternates 2000 times between the original name and a 64-character one while the main
        // thread makes loggers.
        for (int i = 0; i < 2000; ++i) AppLogger::setDefaultSubsystem(i % 2 ? longName : original);
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string seen = AppLogger("Race").subsystem();
        // Each logger must see one whole value, never a mix of the two names.
        ASSERT_TRUE(seen == original || seen == longName) << seen;
    }
    writer.join();
    // The last write (i = 1999, odd) leaves the long name set, so restoring it here is required.
    AppLogger::setDefaultSubsystem(original);
}

TEST(AppLoggerTest, observerSeesEveryLevelOfItsCategoryUntilRemoved) {
    const AppLogger logger("Observed");
    const AppLogger other("Elsewhere");
    std::vector<std::string> lines;
    {
        // The recorder observes only the "Observed" category and records "WORD message" for every
        // level, including debug and info, which never reach the console.
        testing::LogRecorder recorder("Observed");
        // The streams are captured only to keep the warning line out of the test output.
        captureStandardStreams([&] {
            logger.debug("d");
            logger.info("i");
            other.info("not mine");
            logger.warning("w");
        });
        // The lines are copied out before the recorder is destroyed at the end of the block, which
        // removes it as an observer.
        lines = recorder.lines();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"DEBUG d", "INFO i", "WARN w"}));
    // Once the recorder is gone nothing observes the logger, and logging still works.
    const auto captured = captureStandardStreams([&] { logger.error("after"); });
    EXPECT_THAT(captured.standardError, ::testing::EndsWith("[Sonalith.Observed] after\n"));
}

TEST(LogConsoleTest, writesTheLoggerLineForAnyLevel) {
    // LogConsole writes the same line format to standard error for any level, including info,
    // which the logger itself keeps off the console.
    LogConsole console;
    const auto captured = captureStandardStreams([&] { console.write(Level::info, "Host", "ready"); });
    EXPECT_EQ(captured.standardOutput, "");
    EXPECT_THAT(lineBody(captured.standardError),
                MatchesRegex(std::string(clockPattern) + "\\[INFO\\] \\[Sonalith\\.Host\\] ready"));
}

}  // namespace
}  // namespace sonalith
