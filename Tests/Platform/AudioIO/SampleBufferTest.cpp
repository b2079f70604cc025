/*
 * Checks SampleBuffer::copyPcmData, which copies a range of frames from a SampleBuffer's bytes
 * into a PcmBuffer. It also checks the status returned for each refused copy, and that a refused
 * copy leaves the destination at zero frames.
 */
#include "Platform/AudioIO/SampleBuffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonalith::audioio {
namespace {

// Planar stereo float at 16 kHz serves both as the source description and as the destination
// format.
const AudioFormat stereoPlanar = AudioFormat::standard(16000.0, 2);

TEST(SampleBufferTest, copiesChannelAfterChannelLayoutFromAnOffset) {
    // Left 0..3, right 10..13.
    const std::vector<float> samples{0, 1, 2, 3, 10, 11, 12, 13};
    const SampleBuffer sampleBuffer = SampleBuffer::fromFloats(stereoPlanar, samples);
    // Eight floats over two channels make 4 frames, which is what sampleCount reports.
    ASSERT_EQ(sampleBuffer.sampleCount(), 4);
    auto buffer = PcmBuffer::make(stereoPlanar, 4);
    // Offset 1 and count 3 take frames 1 to 3 of each channel, and the destination's frame length
    // becomes 3.
    ASSERT_EQ(sampleBuffer.copyPcmData(1, 3, *buffer), SampleBuffer::statusOk);
    EXPECT_EQ(buffer->frameLength(), 3U);
    EXPECT_EQ(std::vector<float>(buffer->floatData(0).begin(), buffer->floatData(0).begin() + 3),
              (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(buffer->floatData(1).begin(), buffer->floatData(1).begin() + 3),
              (std::vector<float>{11, 12, 13}));
}

struct StatusCase {
    const char* name;
    std::optional<AudioFormat> description;
    size_t byteCount;
    int64_t offset;
    int64_t count;
    AudioFormat destinationFormat;
    int32_t status;
};

class SampleBufferStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SampleBufferStatusTest, refusesBadCopiesAndLeavesTheDestinationAlone) {
    const StatusCase& c = GetParam();
    // The bytes are all zero; only their count and the description matter to these checks.
    const SampleBuffer sampleBuffer(c.description, 4, std::vector<std::byte>(c.byteCount));
    auto buffer = PcmBuffer::make(c.destinationFormat, 4);
    EXPECT_EQ(sampleBuffer.copyPcmData(c.offset, c.count, *buffer), c.status);
    // A destination still at zero frames shows that nothing was copied before the refusal.
    EXPECT_EQ(buffer->frameLength(), 0U);
}

// With 4-byte floats, 32 bytes are 4 frames of 2 channels. pastTheEnd asks for 2 + 3 = 5 of the 4
// frames, and shortData gives 31 bytes, one short of 32.
INSTANTIATE_TEST_SUITE_P(
    Statuses, SampleBufferStatusTest,
    ::testing::Values(
        StatusCase{"noDescription", std::nullopt, 32, 0, 4, stereoPlanar, SampleBuffer::statusNoFormat},
        StatusCase{"pastTheEnd", stereoPlanar, 32, 2, 3, stereoPlanar, SampleBuffer::statusInvalidRange},
        StatusCase{"negativeOffset", stereoPlanar, 32, -1, 1, stereoPlanar, SampleBuffer::statusInvalidRange},
        StatusCase{"otherLayout", stereoPlanar, 32, 0, 4, AudioFormat::standard(16000.0, 1),
                   SampleBuffer::statusFormatMismatch},
        StatusCase{"shortData", stereoPlanar, 31, 0, 4, stereoPlanar, SampleBuffer::statusDataTooShort}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::audioio
