/*
 * Checks the sample windows SlidingWindowSchedule hands out by streaming audio in which every
 * sample equals its absolute index. ScheduleRun appends buffers and takes every streaming window
 * the schedule offers after each buffer. It calls advance on each window before asking for
 * another, and finish then takes the flush windows once input has ended. Each test compares the
 * recorded half-open ranges and last flags with the schedule expected for the default
 * configuration, after a reset, or for a context-free one-second configuration.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace sonalith {
namespace {

// Samples per second, so 13 * kSecond is the 208000 samples of the first default window.
constexpr int64_t kSecond = 16000;

// A handed-out window reduced to its half-open sample range and last flag; the defaulted == lets a
// whole schedule be checked with one EXPECT_EQ.
struct Planned {
    int64_t start;
    int64_t end;
    bool isLast;
    bool operator==(const Planned&) const = default;
};

// Lets gtest print a mismatching schedule as "[start, end)", with " last" on the final window.
std::ostream& operator<<(std::ostream& out, const Planned& window) {
    return out << "[" << window.start << ", " << window.end << ")" << (window.isLast ? " last" : "");
}

// Streams `total` samples (each holding its own index) in buffers of `bufferSamples` and ends
// the input, recording every window the schedule hands out and checking its samples.
class ScheduleRun {
public:
    explicit ScheduleRun(const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::defaultConfig())
        : schedule(config) {}

    // The last buffer may be short: 3 * kSecond + 500 = 48500 samples in buffers of 700 ends with
    // one of 200. Streaming windows are drained after every buffer, so a window is recorded by the
    // buffer that completes it.
    void stream(int64_t total, int64_t bufferSamples) {
        for (int64_t begin = 0; begin < total; begin += bufferSamples) {
            std::vector<float> buffer(static_cast<size_t>(std::min(bufferSamples, total - begin)));
            // Values continue across calls: received counts the samples of earlier stream calls
            // and begin counts those already sent in this call.
            std::iota(buffer.begin(), buffer.end(), static_cast<float>(received + begin));
            schedule.append(buffer);
            while (auto window = schedule.nextStreamingWindow()) take(*window, streamed);
        }
        received += total;
    }

    void finish() {
        while (auto window = schedule.nextFlushWindow()) take(*window, flushed);
    }

    SlidingWindowSchedule schedule;
    std::vector<Planned> streamed;
    std::vector<Planned> flushed;

private:
    // Checking the first and last values against startSample and end - 1 shows that the window
    // holds contiguous samples at the position it claims. advance is called before the next window
    // is requested.
    void take(const SlidingWindowSchedule::Window& window, std::vector<Planned>& into) {
        const auto end = window.startSample + static_cast<int64_t>(window.samples.size());
        EXPECT_EQ(window.samples.front(), static_cast<float>(window.startSample));
        EXPECT_EQ(window.samples.back(), static_cast<float>(end - 1));
        into.push_back({window.startSample, end, window.isLastChunk});
        schedule.advance(window);
    }

    int64_t received = 0;
};

// Twelve seconds never complete the 13 s first streaming window, so the flush decodes everything
// in two windows that share [9 s, 11 s).
TEST(SlidingWindowScheduleTest, twelveSecondsAreAllDecodedByTheFlush) {
    ScheduleRun run;
    run.stream(12 * kSecond, 1600);
    EXPECT_TRUE(run.streamed.empty());
    run.finish();
    EXPECT_EQ(run.flushed, (std::vector<Planned>{{0, 11 * kSecond, false}, {9 * kSecond, 12 * kSecond, true}}));
}

TEST(SlidingWindowScheduleTest, aWindowIsDecodedWhenItsLastSampleArrives) {
    ScheduleRun run;
    run.stream(208000, 208000);
    EXPECT_EQ(run.streamed, (std::vector<Planned>{{0, 208000, false}}));
    // 176000 is 11 s. The buffer keeps samples from 144000 (9 s) on, so 208000 - 144000 = 64000
    // samples remain for the flush.
    EXPECT_EQ(run.schedule.nextWindowCenterStart(), 176000);
    EXPECT_EQ(run.schedule.bufferStartIndex(), 144000);
    EXPECT_EQ(run.schedule.bufferedSamples(), 64000u);
    run.finish();
    EXPECT_EQ(run.flushed, (std::vector<Planned>{{144000, 208000, true}}));
}

TEST(SlidingWindowScheduleTest, thirtySecondsInSmallBuffersOverlapByFourSeconds) {
    ScheduleRun run;
    run.stream(30 * kSecond, 1000);
    // The second window starts 9 s in, 4 s before the first one ends, and runs to 24 s.
    EXPECT_EQ(run.streamed, (std::vector<Planned>{{0, 13 * kSecond, false}, {9 * kSecond, 24 * kSecond, false}}));
    // The buffer never holds more than one window and the newest input.
    EXPECT_LE(run.schedule.bufferedSamples(), static_cast<size_t>(15 * kSecond + 1000));
    run.finish();
    EXPECT_EQ(run.flushed, (std::vector<Planned>{{20 * kSecond, 30 * kSecond, true}}));
    // After the last window the centre start has reached the end of the input, and a further flush
    // yields nothing.
    EXPECT_EQ(run.schedule.nextWindowCenterStart(), 30 * kSecond);
    EXPECT_FALSE(run.schedule.nextFlushWindow());
}

// Empty input flushes no window. After 14 s, reset puts the received count and the centre start
// back to zero, so 13 s of fresh input yields a full window from sample 0 again.
TEST(SlidingWindowScheduleTest, noAudioGivesNoWindowAndResetStartsAtZero) {
    ScheduleRun run;
    run.finish();
    EXPECT_TRUE(run.flushed.empty());

    ScheduleRun again;
    again.stream(14 * kSecond, 4000);
    again.schedule.reset();
    EXPECT_EQ(again.schedule.receivedSamples(), 0);
    EXPECT_EQ(again.schedule.nextWindowCenterStart(), 0);
    std::vector<float> fresh(13 * kSecond);
    std::iota(fresh.begin(), fresh.end(), 0.0f);
    again.schedule.append(fresh);
    auto window = again.schedule.nextStreamingWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->startSample, 0);
    EXPECT_EQ(window->samples.size(), static_cast<size_t>(13 * kSecond));
}

// With no context the 1 s windows do not overlap. Each one streams once its last sample arrives,
// and the 500 leftover samples become the single last flush window.
TEST(SlidingWindowScheduleTest, smallWindowsWithoutContextTileTheStream) {
    ScheduleRun run(SlidingWindowAsrConfig{.chunkSeconds = 1.0, .leftContextSeconds = 0.0, .rightContextSeconds = 0.0});
    run.stream(3 * kSecond + 500, 700);
    EXPECT_EQ(run.streamed, (std::vector<Planned>{{0, kSecond, false}, {kSecond, 2 * kSecond, false},
                                                   {2 * kSecond, 3 * kSecond, false}}));
    run.finish();
    EXPECT_EQ(run.flushed, (std::vector<Planned>{{3 * kSecond, 3 * kSecond + 500, true}}));
}

}  // namespace
}  // namespace sonalith
