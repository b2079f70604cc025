/*
 * Checks the non-finite scans. firstNonFiniteSample returns the index of the earliest NaN or
 * infinity in a float sequence, or no value. firstNonFiniteFrame does the same by frame for a PCM
 * buffer. The scan cases fill a vector with 0.25 and overwrite chosen indexes. The frame tests
 * build float buffers with room past their frame length to show that only frames in use are looked
 * at.
 */
#include "Sonalith/Shared/FiniteSamples.hpp"

#include "Platform/AudioIO/PcmBuffer.hpp"
#include "Support/NonFiniteValues.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace sonalith {
namespace {

using testsupport::kInfinityFloat;
using testsupport::kNaNFloat;

struct FiniteScanCase {
    const char* name;
    size_t size;
    std::vector<std::pair<size_t, float>> badValues;  // index, value
    std::optional<size_t> first;
};

class FiniteSamplesScanTest : public ::testing::TestWithParam<FiniteScanCase> {};

// Sizes around the scan's block of 256 samples, bad values at its edges and in the tail.
TEST_P(FiniteSamplesScanTest, findsTheFirstNonFiniteSample) {
    std::vector<float> samples(GetParam().size, 0.25f);
    // The 0.25 filler is finite, so only the listed values can be found.
    for (const auto& [index, value] : GetParam().badValues) samples[index] = value;
    EXPECT_EQ(firstNonFiniteSample(samples), GetParam().first);
}

// Sizes 256 and 257 put a bad value on the last sample of the first block and on the first sample
// of the second. earliestOfSeveral lists 900, 300 and 301 out of order and expects 300, the lowest
// index. The largest float, its negative and the smallest denormal are finite and must not be
// reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiniteSamplesScanTest,
    ::testing::Values(FiniteScanCase{"empty", 0, {}, std::nullopt},
                      FiniteScanCase{"oneNaN", 1, {{0, kNaNFloat}}, 0},
                      FiniteScanCase{"finiteBlockAndTail", 1000, {}, std::nullopt},
                      FiniteScanCase{"lastOfABlock", 256, {{255, kInfinityFloat}}, 255},
                      FiniteScanCase{"firstOfTheSecondBlock", 257, {{256, -kInfinityFloat}}, 256},
                      FiniteScanCase{"inTheTail", 600, {{599, kNaNFloat}}, 599},
                      FiniteScanCase{"earliestOfSeveral", 1000, {{900, kNaNFloat}, {300, kInfinityFloat}, {301, kNaNFloat}}, 300},
                      FiniteScanCase{"extremesAreFinite", 3,
                                     {{0, std::numeric_limits<float>::max()}, {1, -std::numeric_limits<float>::max()},
                                      {2, std::numeric_limits<float>::denorm_min()}},
                                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

audioio::PcmBuffer floatBuffer(int channels, bool interleaved, uint32_t frames) {
    auto buffer = audioio::PcmBuffer::make(audioio::AudioFormat{.commonFormat = audioio::SampleFormat::float32,
                                                                .sampleRate = 16000.0,
                                                                .channelCount = channels,
                                                                .isInterleaved = interleaved},
                                           frames + 10);
    buffer->setFrameLength(frames);
    return std::move(*buffer);
}

TEST(FiniteSamplesFrameTest, namesTheFrameOfTheEarliestBadChannelValue) {
    audioio::PcmBuffer planar = floatBuffer(2, false, 300);
    planar.floatData(0)[280] = kNaNFloat;
    planar.floatData(1)[270] = kInfinityFloat;
    // Planar channels have separate arrays. Channel 1's infinity at frame 270 comes before channel
    // 0's NaN at 280, so the earliest frame over all channels is returned.
    EXPECT_EQ(firstNonFiniteFrame(planar), 270u);

    audioio::PcmBuffer interleaved = floatBuffer(2, true, 300);
    // Interleaved, frame f of channel c sits at 2 * f + c, so index 301 is frame 150, channel 1.
    interleaved.floatData(0)[2 * 150 + 1] = kNaNFloat;
    EXPECT_EQ(firstNonFiniteFrame(interleaved), 150u);
}

TEST(FiniteSamplesFrameTest, looksOnlyAtTheFramesInUse) {
    audioio::PcmBuffer buffer = floatBuffer(1, false, 300);
    // Index 305 lies within the capacity of 310 but past the frame length of 300, so it is not
    // scanned.
    buffer.floatData(0)[305] = kNaNFloat;
    EXPECT_EQ(firstNonFiniteFrame(buffer), std::nullopt);
    EXPECT_EQ(nonFiniteSampleSentence(12), "sample 12 is not a finite number");
}

}  // namespace
}  // namespace sonalith
