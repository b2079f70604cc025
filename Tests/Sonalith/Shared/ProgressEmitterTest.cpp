/*
 * Checks the progress stream handed out by a session. ensureSession opens a session, or returns
 * the stream of the session already open, and each new stream starts with 0. report pushes values
 * clamped to [0, 1], with NaN read as 0. finishSession appends 1 and ends the stream, while
 * failSession ends it with the error and no final 1. Outside a session, report, finishSession and
 * failSession do nothing.
 */
#include "Sonalith/Shared/ProgressEmitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sonalith {
namespace {

using ::testing::ElementsAre;

// Reads the stream to its end; the error's message when it ends with one.
struct Drained {
    std::vector<double> values;
    std::string error;
};

// Reads until next returns an empty optional. An exception from next ends the loop, and its
// message is kept along with the values read so far.
Drained drain(ProgressStream stream) {
    Drained drained;
    try {
        while (auto value = stream.next()) drained.values.push_back(*value);
    } catch (const std::exception& error) {
        drained.error = error.what();
    }
    return drained;
}

TEST(ProgressEmitterTest, startsWithZeroClampsReportsAndEndsWithOne) {
    ProgressEmitter emitter;
    const ProgressStream stream = emitter.ensureSession();
    emitter.report(0.25);
    emitter.report(-3);
    emitter.report(7);
    emitter.finishSession();
    const Drained drained = drain(stream);
    // -3 clamps to 0 and 7 clamps to 1. finishSession then adds its own 1, so 1.0 appears twice.
    EXPECT_THAT(drained.values, ElementsAre(0.0, 0.25, 0.0, 1.0, 1.0));
    EXPECT_EQ(drained.error, "");
}

TEST(ProgressEmitterTest, notANumberIsReportedAsZero) {
    ProgressEmitter emitter;
    const ProgressStream stream = emitter.ensureSession();
    emitter.report(std::numeric_limits<double>::quiet_NaN());
    emitter.finishSession();
    // NaN is read as 0, between the opening 0 and the closing 1.
    EXPECT_THAT(drain(stream).values, ElementsAre(0.0, 0.0, 1.0));
}

TEST(ProgressEmitterTest, failEndsTheStreamWithTheErrorWithoutFinalOne) {
    ProgressEmitter emitter;
    const ProgressStream stream = emitter.ensureSession();
    emitter.report(0.5);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("chunk 3 failed")));
    const Drained drained = drain(stream);
    // A failed session keeps what was reported but gets no closing 1.
    EXPECT_THAT(drained.values, ElementsAre(0.0, 0.5));
    EXPECT_EQ(drained.error, "chunk 3 failed");
}

TEST(ProgressEmitterTest, finishAndReportOutsideASessionDoNothing) {
    ProgressEmitter emitter;
    emitter.report(0.5);
    emitter.finishSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("ignored")));
    const ProgressStream stream = emitter.ensureSession();
    // tryNext returns nothing when no value is queued, and an open session's stream is not
    // finished.
    EXPECT_EQ(stream.tryNext(), 0.0);  // the new session's first value, nothing from before
    EXPECT_EQ(stream.tryNext(), std::nullopt);
    EXPECT_FALSE(stream.isFinished());
}

TEST(ProgressEmitterTest, sameStreamWithinASessionAndANewOneAfter) {
    ProgressEmitter emitter;
    const ProgressStream first = emitter.ensureSession();
    // A second ensureSession within the same session returns an equal stream.
    EXPECT_EQ(emitter.ensureSession(), first);
    emitter.finishSession();
    const ProgressStream second = emitter.ensureSession();
    EXPECT_FALSE(second == first);
    // The report goes to the second session only. The first stream, already finished, still yields
    // just its 0 and 1.
    emitter.report(0.75);
    EXPECT_THAT(drain(first).values, ElementsAre(0.0, 1.0));
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(second.tryNext(), 0.0);
    EXPECT_EQ(second.tryNext(), 0.75);
}

TEST(ProgressEmitterTest, readerOnAnotherThreadSeesEveryReportInOrder) {
    ProgressEmitter emitter;
    const ProgressStream stream = emitter.ensureSession();
    Drained drained;
    // The reader drains on its own thread while this thread reports.
    std::thread reader([&] { drained = drain(stream); });
    for (int step = 1; step <= 100; ++step) emitter.report(step / 100.0);
    emitter.finishSession();
    reader.join();
    // 102 values: the opening 0, the 100 reports and the closing 1, in non-decreasing order.
    ASSERT_EQ(drained.values.size(), 102u);
    for (size_t index = 1; index < drained.values.size(); ++index) {
        EXPECT_LE(drained.values[index - 1], drained.values[index]);
    }
    EXPECT_EQ(drained.values.back(), 1.0);
}

}  // namespace
}  // namespace sonalith
