/*
 * Checks that appendChannelMean and appendChannel read each sample type and each interleaving as
 * floats scaled to full scale. twoByTwo stores the same fractions in every layout, so every case
 * expects the same floats.
 */
#include "Platform/AudioIO/ChannelMix.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sonalith::audioio {
namespace {

// Builds a two-frame, two-channel buffer whose left channel is {a, b} and right {c, d}, in the
// given sample type and interleaving, from full-scale fractions.
PcmBuffer twoByTwo(SampleFormat sampleFormat, bool interleaved) {
    const AudioFormat format{.commonFormat = sampleFormat, .sampleRate = 8000, .channelCount = 2, .isInterleaved = interleaved};
    auto buffer = PcmBuffer::make(format, 2);
    const double left[2] = {0.5, -0.25};
    const double right[2] = {0.25, 0.75};
    auto put = [&](int channel, int frame, double value) {
        // An interleaved buffer has one byte area laid out L, R, L, R; a planar buffer has one
        // area per channel, indexed by frame alone.
        const int bufferIndex = interleaved ? 0 : channel;
        const size_t index = interleaved ? static_cast<size_t>(frame * 2 + channel) : static_cast<size_t>(frame);
        // The byte offset is the sample index times the size of one sample in this format, so the
        // code is the same for 2-, 4- and 8-byte samples.
        std::byte* at = buffer->bytes(bufferIndex).data() + index * static_cast<size_t>(format.bytesPerSample());
        switch (sampleFormat) {
            case SampleFormat::float32: { const auto v = static_cast<float>(value); std::memcpy(at, &v, 4); break; }
            case SampleFormat::float64: std::memcpy(at, &value, 8); break;
            // Integer samples are fraction × 2^15 for int16 and × 2^31 for int32. For example,
            // 0.75 becomes 24576 in int16, and every fraction used converts exactly.
            case SampleFormat::int16: { const auto v = static_cast<int16_t>(value * 32768.0); std::memcpy(at, &v, 2); break; }
            case SampleFormat::int32: { const auto v = static_cast<int32_t>(value * 2147483648.0); std::memcpy(at, &v, 4); break; }
        }
    };
    for (int f = 0; f < 2; ++f) {
        put(0, f, left[f]);
        put(1, f, right[f]);
    }
    // The frame length is set only after both frames are written, marking them as valid.
    buffer->setFrameLength(2);
    return *buffer;
}

struct MixCase {
    const char* name;
    SampleFormat format;
    bool interleaved;
};

class ChannelMixTest : public ::testing::TestWithParam<MixCase> {};

TEST_P(ChannelMixTest, readsEveryLayoutAsScaledFloats) {
    const PcmBuffer buffer = twoByTwo(GetParam().format, GetParam().interleaved);
    // The vector starts with 9.0 to show that the append keeps what was there.
    std::vector<float> mean{9.0F};
    appendChannelMean(buffer, mean);
    // Each frame's mean is (0.5 + 0.25) / 2 = 0.375 and (−0.25 + 0.75) / 2 = 0.25. All of these
    // are exact in binary, so exact equality holds for every format.
    EXPECT_EQ(mean, (std::vector<float>{9.0F, 0.375F, 0.25F}));
    std::vector<float> right;
    appendChannel(buffer, 1, right);
    EXPECT_EQ(right, (std::vector<float>{0.25F, 0.75F}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChannelMixTest,
                         ::testing::Values(MixCase{"float32Planar", SampleFormat::float32, false},
                                           MixCase{"float32Interleaved", SampleFormat::float32, true},
                                           MixCase{"float64Interleaved", SampleFormat::float64, true},
                                           MixCase{"int16Interleaved", SampleFormat::int16, true},
                                           MixCase{"int32Planar", SampleFormat::int32, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith::audioio
