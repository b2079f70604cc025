/*
 * Tests StatusReporter on two levels: statusLine, a static formatter that turns a status, an
 * optional number and a count into one compact JSON object, and a reporter object that writes
 * lines through callbacks and ends the run at most once. Recorder supplies those callbacks and
 * records the writes, the terminations and the match count the reporter reads.
 */
#include "screen-call/StatusReporter.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <string>
#include <vector>

namespace kest {
namespace {

// The name is used only in test listings; count should appear in the output only when the status
// is exactly "ready".
struct StatusLineCase {
    const char* name;
    std::string status;
    std::optional<std::string> number;
    std::size_t count;
    std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusLineCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusLineTest : public ::testing::TestWithParam<StatusLineCase> {};

TEST_P(StatusLineTest, isOneCompactJsonObject) {
    const StatusLineCase& c = GetParam();
    EXPECT_EQ(StatusReporter::statusLine(c.status, c.number, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StatusLineTest,
    ::testing::Values(
        StatusLineCase{"readyCarriesCount", "ready", std::nullopt, 3, R"({"status":"ready","count":3})"},
        StatusLineCase{"readyWithNone", "ready", std::nullopt, 0, R"({"status":"ready","count":0})"},
        StatusLineCase{"showingHasNoCount", "showing", std::nullopt, 3, R"({"status":"showing"})"},
        StatusLineCase{"selectedKeepsNumberAsRecognised", "selected", "+1 (415) 555-0142", 2,
                 R"({"status":"selected","number":"+1 (415) 555-0142"})"},
        StatusLineCase{"countOnlyOnExactReady", "Ready", std::nullopt, 1, R"({"status":"Ready"})"},
        StatusLineCase{"slashIsEscaped", "selected", "555/0142", 0,
                 R"({"status":"selected","number":"555\/0142"})"},
        StatusLineCase{"quoteAndBackslashEscaped", "selected", "5\"5\\5", 0,
                 R"({"status":"selected","number":"5\"5\\5"})"},
        StatusLineCase{"controlCharacterEscaped", "selected", "555\n0142", 0,
                 R"({"status":"selected","number":"555\n0142"})"},
        StatusLineCase{"nonAsciiAsUtf8", "selected", "\u0661\u0662 3", 0,
                 "{\"status\":\"selected\",\"number\":\"\u0661\u0662 3\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The byte 0xff never occurs in valid UTF-8, so statusLine gives std::nullopt instead of a line.
TEST(StatusLineTest2, textThatIsNotUtf8CannotBeWritten) {
    EXPECT_EQ(StatusReporter::statusLine("selected", std::string("55\xff"), 0), std::nullopt);
}

struct Recorder {
    std::vector<std::string> writes;
    int terminations = 0;
    std::size_t matchCount = 0;

    // The callbacks capture this, so the Recorder must outlive the reporter; matchCount is read
    // when a line is formatted, so setting it before the "ready" emit is enough.
    StatusReporter reporter() {
        return StatusReporter([this](std::string_view bytes) { writes.emplace_back(bytes); },
                              [this] { return matchCount; }, [this] { ++terminations; });
    }
};

// Each line is followed by its own "\n" write, and emit never terminates the run.
TEST(StatusReporterTest, writesEachLineAndItsLineFeedSeparately) {
    Recorder recorder;
    recorder.matchCount = 2;
    StatusReporter reporter = recorder.reporter();
    reporter.emit("ready");
    reporter.emit("showing");
    EXPECT_EQ(recorder.writes, (std::vector<std::string>{R"({"status":"ready","count":2})", "\n",
                                                         R"({"status":"showing"})", "\n"}));
    EXPECT_EQ(recorder.terminations, 0);
    EXPECT_FALSE(reporter.isFinished());
}

// Only the first finish writes and terminates; later calls are ignored, whatever their status.
TEST(StatusReporterTest, onlyTheFirstFinishWritesAndTerminates) {
    Recorder recorder;
    StatusReporter reporter = recorder.reporter();
    reporter.finish("selected", "+44 20 7946 0958");
    reporter.finish("cancelled");
    reporter.finish("selected", "+1 (415) 555-0142");
    EXPECT_EQ(recorder.writes, (std::vector<std::string>{
                                   R"({"status":"selected","number":"+44 20 7946 0958"})", "\n"}));
    EXPECT_EQ(recorder.terminations, 1);
    EXPECT_TRUE(reporter.isFinished());
}

TEST(StatusReporterTest, emitNeitherReadsNorSetsTheLatch) {
    Recorder recorder;
    StatusReporter reporter = recorder.reporter();
    reporter.emit("showing");
    reporter.finish("cancelled");
    reporter.emit("showing");
    // Emit, finish and emit each write a line and a line feed, 3 × 2 = 6 writes, so emit still
    // writes after finish.
    EXPECT_EQ(recorder.writes.size(), 6U);
    EXPECT_EQ(recorder.terminations, 1);
}

// "\xc3" starts a two-byte sequence but "(" is not a continuation byte. The line is dropped
// entirely, yet the run still terminates and counts as finished.
TEST(StatusReporterTest, lineThatCannotBeSerialisedIsDroppedButStillEndsTheRun) {
    Recorder recorder;
    StatusReporter reporter = recorder.reporter();
    reporter.finish("selected", std::string("\xc3("));
    EXPECT_TRUE(recorder.writes.empty());
    EXPECT_EQ(recorder.terminations, 1);
    EXPECT_TRUE(reporter.isFinished());
}

}  // namespace
}  // namespace kest
