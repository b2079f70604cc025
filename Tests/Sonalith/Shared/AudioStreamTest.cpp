/*
 * Tests AudioStream, which gathers written samples in a buffer of bounded capacity and turns them
 * into fixed-size chunks that start one skip apart. Chunks are taken either by polling
 * (hasNewChunk, readChunkIfAvailable, withChunkIfAvailable) or by a bound callback that runs
 * inside write or, once detached, apart from it. Chunk, skip and capacity are given in seconds and
 * become sample counts at the stream rate, which is 16 kHz unless set. The tests cover config
 * validation, the three startup strategies, stamped writes that leave gaps or overlaps, overflow
 * under both chunking strategies, callback failure and unbinding, and resampling of PCM buffers.
 */
#include "Sonalith/Shared/AudioStream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

std::vector<float> constant(size_t count, float value) {
    return std::vector<float>(count, value);
}

// Samples numbered from `first`, so a chunk shows exactly which samples it holds.
std::vector<float> numbered(int first, int count) {
    std::vector<float> samples(static_cast<size_t>(count));
    std::iota(samples.begin(), samples.end(), static_cast<float>(first));
    return samples;
}

// One config the constructor must reject, with the error kind and exact message it should raise.
struct InvalidCase {
    const char* name;
    AudioStreamConfig config;
    AudioStreamError::Kind kind;
    const char* message;
};

class AudioStreamInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(AudioStreamInvalidTest, refusesSizesWithoutAUsableChunk) {
    try {
        // The constructor validates the config and throws. Reaching the next line means a bad
        // config was accepted.
        AudioStream stream(GetParam().config);
        FAIL() << "constructed";
    } catch (const AudioStreamError& error) {
        EXPECT_EQ(error.kind, GetParam().kind);
        EXPECT_STREQ(error.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AudioStreamInvalidTest,
    ::testing::Values(
        InvalidCase{"skipLongerThanChunk", {.chunkDuration = 1.0, .chunkSkip = 1.5}, AudioStreamError::Kind::invalidChunkSkip,
                    "Invalid chunk skip: 24000 samples (must be 1 to the chunk size 16000)"},
        InvalidCase{"zeroSkip", {.chunkDuration = 1.0, .chunkSkip = 0.0}, AudioStreamError::Kind::invalidChunkSkip,
                    "Invalid chunk skip: 0 samples (must be 1 to the chunk size 16000)"},
        InvalidCase{"chunkUnderOneSample", {.chunkDuration = 0.00001}, AudioStreamError::Kind::invalidChunkDuration,
                    "Invalid chunk duration: 0 samples (must be at least 1)"},
        InvalidCase{"bufferSmallerThanChunk", {.chunkDuration = 1.0, .bufferCapacitySeconds = 0.5},
                    AudioStreamError::Kind::bufferTooSmall,
                    "Audio stream buffer too small: 8000 samples hold less than one chunk of 16000 samples"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioStreamTest, derivedSizes) {
    // 1 s at 16 kHz gives 16000 samples and 0.25 s gives 4000. The overlap is 16000 − 4000 =
    // 12000, which is 0.75 of the chunk.
    const AudioStream stream({.chunkDuration = 1.0, .chunkSkip = 0.25});
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 4000);
    EXPECT_EQ(stream.overlapSize(), 12000);
    EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.75);
}

// One row per startup strategy: how many samples the first chunk needs, what it holds and when it starts.
struct StartupCase {
    const char* name;
    AudioStreamConfig config;
    int samplesBeforeFirstChunk;
    int leadingSilence;
    double firstStartTime;
};

class AudioStreamStartupTest : public ::testing::TestWithParam<StartupCase> {};

TEST_P(AudioStreamStartupTest, firstChunkArrivesWhenItShould) {
    const StartupCase& c = GetParam();
    AudioStream stream(c.config);
    // Writing one sample short of the threshold must yield no chunk. The single sample written
    // next must then complete it.
    stream.write(numbered(1, c.samplesBeforeFirstChunk - 1));
    EXPECT_FALSE(stream.hasNewChunk());
    EXPECT_FALSE(stream.readChunkIfAvailable());
    stream.write(numbered(c.samplesBeforeFirstChunk, 1));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, c.firstStartTime);
    // The first chunk holds leadingSilence zeros followed by samples 1 to N, in that order.
    ASSERT_EQ(chunk->chunk.size(), static_cast<size_t>(c.leadingSilence + c.samplesBeforeFirstChunk));
    std::vector<float> expected(static_cast<size_t>(c.leadingSilence), 0.0F);
    const auto samples = numbered(1, c.samplesBeforeFirstChunk);
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(chunk->chunk, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, AudioStreamStartupTest,
    ::testing::Values(
        StartupCase{"silentWithoutOverlap", {.chunkDuration = 1.0, .streamStartTime = 5.0}, 16000, 0, 5.0},
        StartupCase{"silentWithOverlap", {.chunkDuration = 1.0, .chunkSkip = 0.25, .streamStartTime = 5.0}, 4000, 12000, 4.25},
        StartupCase{"rampUp", {.chunkDuration = 1.0, .chunkSkip = 0.25, .streamStartTime = 5.0, .startupStrategy = Startup::rampUpChunkSize},
                    4000, 0, 5.0},
        StartupCase{"waitForFullChunk", {.chunkDuration = 1.0, .chunkSkip = 0.25, .streamStartTime = 5.0, .startupStrategy = Startup::waitForFullChunk},
                    16000, 0, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each 4000-sample write completes one skip, so four writes give four full chunks. The first
// starts 0.75 s before stream time 0 because of its padded silence.
TEST(AudioStreamTest, silentStartThenAChunkEverySkip) {
    AudioStream stream({.chunkDuration = 1.0, .chunkSkip = 0.25});
    std::vector<double> starts;
    stream.bind([&](std::vector<float> chunk, double start) {
        EXPECT_EQ(chunk.size(), 16000U);
        starts.push_back(start);
    });
    for (int i = 0; i < 4; ++i) {
        stream.write(constant(4000, 0.5F));
    }
    EXPECT_EQ(starts, (std::vector<double>{-0.75, -0.5, -0.25, 0.0}));
}

// Ramp-up with a 4 s chunk and a 1 s skip, at 10 Hz to keep the numbers small.
TEST(AudioStreamTest, rampUpGrowsChunksBySkipUntilFull) {
    // At 10 Hz the chunk is 40 samples and the skip is 10. The chunk grows 10, 20, 30, 40 while
    // anchored at 0, then slides by one skip per second, to 1.0 and 2.0.
    AudioStream stream({.chunkDuration = 4.0, .chunkSkip = 1.0, .startupStrategy = Startup::rampUpChunkSize, .sampleRate = 10.0});
    std::vector<size_t> sizes;
    std::vector<double> starts;
    stream.bind([&](std::vector<float> chunk, double start) {
        sizes.push_back(chunk.size());
        starts.push_back(start);
    });
    for (int second = 0; second < 6; ++second) {
        stream.write(numbered(second * 10, 10));
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 20, 30, 40, 40, 40}));
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.0, 0.0, 0.0, 1.0, 2.0}));
}

// At 1 kHz with 2,000-sample chunks.
TEST(AudioStreamTest, stampBeyondTheExpectedEndInsertsSilence) {
    AudioStream stream({.chunkDuration = 2.0, .startupStrategy = Startup::waitForFullChunk, .sampleRate = 1000.0,
                        .bufferCapacitySeconds = 4.0});
    // The stamp marks where a write ends, so 500 samples stamped 0.5 cover 0 to 0.5 s. A 4 s
    // capacity holds the full 2000-sample chunk.
    stream.write(constant(500, 1.0F), 0.5);
    stream.write(constant(1000, 2.0F), 2.0);  // expected end 1.5 s: half a second of silence first
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    std::vector<float> expected = constant(500, 1.0F);
    const auto silence = constant(500, 0.0F);
    const auto second = constant(1000, 2.0F);
    expected.insert(expected.end(), silence.begin(), silence.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(chunk->chunk, expected);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
}

TEST(AudioStreamTest, stampShortOfTheExpectedEndOverwritesTheNewest) {
    AudioStream stream({.chunkDuration = 1.0, .startupStrategy = Startup::waitForFullChunk, .sampleRate = 1000.0});
    // The first write covers 0 to 1 s. The second, also ending at 1.0, replaces the last 400
    // samples, so only 1000 samples exist and no second chunk follows.
    stream.write(constant(1000, 1.0F), 1.0);
    stream.write(constant(400, 2.0F), 1.0);  // ends where the first ended: replaces its last 400
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    std::vector<float> expected = constant(600, 1.0F);
    const auto second = constant(400, 2.0F);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(chunk->chunk, expected);
    EXPECT_FALSE(stream.hasNewChunk());
}

TEST(AudioStreamTest, stampBeforeTheBufferStartMovesTheStartBack) {
    AudioStream stream({.chunkDuration = 1.0, .streamStartTime = 10.0, .startupStrategy = Startup::waitForFullChunk,
                        .sampleRate = 1000.0});
    // 1000 samples ending at 10.5 s must start at 9.5 s, before the configured 10.0, and the chunk
    // reports that earlier start.
    stream.write(constant(1000, 3.0F), 10.5);  // would have to start at 9.5 s
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
}

struct OverflowCase {
    const char* name;
    Chunking strategy;
    int firstChunkFirstSample;
    double firstChunkStart;
};

class AudioStreamOverflowTest : public ::testing::TestWithParam<OverflowCase> {};

// Capacity 32,000 at 16 kHz; 10,000 samples then 40,000 in one write.
TEST_P(AudioStreamOverflowTest, keepsTheNewestSamplesAndAdvancesTheStart) {
    // Default capacity here is 32000 samples, so after 50000 samples only samples 18000 to 49999
    // remain. Fixed skip starts at the oldest kept sample (1.125 s). Most-recent takes the newest
    // 16000, from 34000 (2.125 s).
    AudioStream stream({.chunkDuration = 1.0, .chunkingStrategy = GetParam().strategy,
                        .startupStrategy = Startup::waitForFullChunk});
    stream.write(numbered(0, 10000));
    stream.write(numbered(10000, 40000));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, numbered(GetParam().firstChunkFirstSample, 16000));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, GetParam().firstChunkStart);
}

INSTANTIATE_TEST_SUITE_P(Strategies, AudioStreamOverflowTest,
                         ::testing::Values(OverflowCase{"fixedSkipEndsFull", Chunking::useFixedSkip, 18000, 18000.0 / 16000},
                                           OverflowCase{"mostRecentKeepsOneChunk", Chunking::useMostRecent, 34000,
                                                        34000.0 / 16000}),
                         [](const auto& info) { return std::string(info.param.name); });

// At 100 Hz the chunk is 100 samples and the skip is 50. After 130 samples the newest chunk is 30
// to 129 at 0.3 s. With nothing new written, a second read finds nothing. After 50 more, the
// newest chunk is 80 to 179 at 0.8 s.
TEST(AudioStreamTest, mostRecentTakesTheNewestAndKeepsTheOverlap) {
    AudioStream stream({.chunkDuration = 1.0, .chunkSkip = 0.5, .chunkingStrategy = Chunking::useMostRecent,
                        .startupStrategy = Startup::waitForFullChunk, .sampleRate = 100.0});
    stream.write(numbered(0, 130));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, numbered(30, 100));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.3);
    EXPECT_FALSE(stream.readChunkIfAvailable());
    stream.write(numbered(130, 50));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, numbered(80, 100));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.8);
}

TEST(AudioStreamTest, emptyWriteChangesNothingEvenWhenStamped) {
    AudioStream stream({.chunkDuration = 1.0, .startupStrategy = Startup::waitForFullChunk, .sampleRate = 100.0});
    stream.write(numbered(0, 50));
    // An empty write, even with a far-off stamp, must not move the timeline: the next 50 samples
    // continue straight after sample 49.
    stream.write(std::vector<float>{}, 30.0);
    stream.write(numbered(50, 50));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, numbered(0, 100));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
}

// 200 samples make two 100-sample chunks. The throw on the first leaves write at once, so the
// callback runs only once and the second chunk stays queued.
TEST(AudioStreamTest, callbackErrorEndsTheWriteAndLeavesTheChunk) {
    AudioStream stream({.chunkDuration = 1.0, .startupStrategy = Startup::waitForFullChunk, .sampleRate = 100.0});
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        throw std::runtime_error("consumer failed");
    });
    EXPECT_THAT([&] { stream.write(numbered(0, 200)); }, ThrowsMessage<std::runtime_error>(StrEq("consumer failed")));
    EXPECT_EQ(calls, 1);
    stream.unbind();
    // The failing call took the first chunk; the second is still there.
    const auto left = stream.readChunkIfAvailable();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->chunk, numbered(100, 100));
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

// Unbinding during the first delivery stops the second, which stays pending for polling.
TEST(AudioStreamTest, unbindFromInsideTheCallbackStopsDelivery) {
    AudioStream stream({.chunkDuration = 1.0, .startupStrategy = Startup::waitForFullChunk, .sampleRate = 100.0});
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        stream.unbind();
    });
    stream.write(numbered(0, 200));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.hasNewChunk());
}

TEST(AudioStreamTest, withChunkIfAvailableHandsTheChunkToTheBody) {
    AudioStream stream({.chunkDuration = 1.0, .startupStrategy = Startup::waitForFullChunk, .sampleRate = 100.0});
    // One hundred samples of 1.0 starting at 0.0 sum to 100.0, which withChunkIfAvailable returns
    // wrapped in the optional.
    auto sum = [](std::vector<float> chunk, double start) {
        return std::accumulate(chunk.begin(), chunk.end(), 0.0) + start;
    };
    EXPECT_FALSE(stream.withChunkIfAvailable(sum));
    stream.write(constant(100, 1.0F));
    EXPECT_EQ(stream.withChunkIfAvailable(sum), std::optional<double>(100.0));
}

TEST(AudioStreamTest, pcmBuffersAreConvertedToTheStreamRate) {
    AudioStream stream({.chunkDuration = 1.0, .startupStrategy = Startup::waitForFullChunk});
    // One second of 48 kHz stereo becomes about 16000 samples at 16 kHz. Sample 8000 lies
    // mid-buffer, where 0.5 is the mean of the channel values 0.25 and 0.75.
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat::standard(48000.0, 2), 48000);
    std::fill(buffer->floatData(0).begin(), buffer->floatData(0).end(), 0.25F);
    std::fill(buffer->floatData(1).begin(), buffer->floatData(1).end(), 0.75F);
    buffer->setFrameLength(48000);
    stream.write(*buffer);
    stream.write(constant(10, 0.5F));  // the resampler may end a sample short of a second
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_NEAR(chunk->chunk[8000], 0.5F, 1e-3F);
}

TEST(AudioStreamTest, detachedCallbackReceivesEveryChunk) {
    // A 3 s capacity holds all three 100-sample chunks, so none is dropped before the detached
    // callback takes it.
    AudioStream stream({.chunkDuration = 1.0, .startupStrategy = Startup::waitForFullChunk, .sampleRate = 100.0,
                        .bufferCapacitySeconds = 3.0});
    std::mutex mutex;
    std::condition_variable done;
    std::vector<double> starts;
    stream.bindDetached([&](std::vector<float> chunk, double start) {
        // The callback may run on another thread, so starts is shared under the mutex and the
        // waiter is woken after each push.
        std::lock_guard lock(mutex);
        EXPECT_EQ(chunk.size(), 100U);
        starts.push_back(start);
        done.notify_all();
    });
    stream.write(numbered(0, 300));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() == 3; }));
    // The starts are sorted so the check does not depend on the order of delivery.
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<double>{0.0, 1.0, 2.0}));
}

}  // namespace
}  // namespace sonalith
