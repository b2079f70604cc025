/*
 * Checks SampleRateConverter by several routes. It turns 48 kHz stereo into 16 kHz mono fed in two
 * calls and keeps the tone's frequency and level. At equal rates it only mixes channels, or keeps
 * their order for a multi-channel output. It refuses an invalid format, and input after finish.
 */
#include "Platform/AudioIO/SampleRateConverter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/DSP/Fft.hpp"

namespace sonalith::audioio {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The same 0.5-amplitude sine goes into both channels, so mixing them to mono keeps the amplitude.
PcmBuffer stereoSine(double rate, int frames, double frequency) {
    auto buffer = PcmBuffer::make(AudioFormat::standard(rate, 2), static_cast<uint32_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
        buffer->floatData(0)[static_cast<size_t>(i)] = value;
        buffer->floatData(1)[static_cast<size_t>(i)] = value;
    }
    buffer->setFrameLength(static_cast<uint32_t>(frames));
    return *buffer;
}

// An 8192-point power spectrum is taken from sample 2000 on, which skips the start of the output.
double peakFrequency(const std::vector<float>& samples, double rate) {
    const int n = 8192;
    dsp::Fft fft(n);
    std::vector<float> power(static_cast<size_t>(fft.binCount()));
    fft.powerSpectrum(std::span<const float>(samples).subspan(2000, n), power);
    const auto peak = std::max_element(power.begin(), power.end()) - power.begin();
    // Bin k stands for k × rate / n Hz. At 16 kHz, 1000 Hz falls on bin 512, and one bin is about
    // 1.95 Hz, which is the tolerance used below.
    return static_cast<double>(peak) * rate / n;
}

TEST(SampleRateConverterTest, stereo48kBecomesMono16kWithTheToneIntact) {
    // One second at 48 kHz should give about 16000 output samples.
    const PcmBuffer input = stereoSine(48000.0, 48000, 1000.0);
    SampleRateConverter converter(input.format(), AudioFormat::standard(16000.0, 1));
    std::vector<float> out;
    // Two halves through one stream: the resampler's state carries across calls.
    auto first = PcmBuffer::make(input.format(), 24000);
    auto second = PcmBuffer::make(input.format(), 24000);
    for (int c = 0; c < 2; ++c) {
        std::copy_n(input.floatData(c).begin(), 24000, first->floatData(c).begin());
        std::copy_n(input.floatData(c).begin() + 24000, 24000, second->floatData(c).begin());
    }
    first->setFrameLength(24000);
    second->setFrameLength(24000);
    converter.convert(*first, out);
    converter.convert(*second, out);
    // finish adds what the converter still held, so the count below covers the whole second.
    converter.finish(out);
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
    EXPECT_NEAR(peakFrequency(out, 16000.0), 1000.0, 16000.0 / 8192);
    // 1000 samples at each end are left out of the peak search, and the 0.5 amplitude must hold
    // within 0.01.
    const float loudest = *std::max_element(out.begin() + 1000, out.end() - 1000);
    EXPECT_NEAR(loudest, 0.5F, 0.01F);
}

TEST(SampleRateConverterTest, equalRatesOnlyMixTheChannels) {
    auto input = PcmBuffer::make(AudioFormat::standard(16000.0, 3), 2);
    // The mono mean is (0.3 + 0 + 0.6) / 3 = 0.3 for frame 0 and (0.6 + 0.3 + 0) / 3 = 0.3 for
    // frame 1.
    const float values[3][2] = {{0.3F, 0.6F}, {0.0F, 0.3F}, {0.6F, 0.0F}};
    for (int c = 0; c < 3; ++c) {
        std::copy_n(values[c], 2, input->floatData(c).begin());
    }
    input->setFrameLength(2);
    SampleRateConverter converter(input->format(), AudioFormat::standard(16000.0, 1));
    std::vector<float> out;
    converter.convert(*input, out);
    converter.finish(out);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_FLOAT_EQ(out[0], 0.3F);
    EXPECT_FLOAT_EQ(out[1], 0.3F);

    // A multi-channel output keeps channel order, so its first channel is the input's first.
    SampleRateConverter keepChannels(input->format(), AudioFormat::standard(16000.0, 3));
    std::vector<float> first;
    keepChannels.convert(*input, first);
    // Without finish, convert already delivers both frames of the first channel unchanged.
    EXPECT_EQ(first, (std::vector<float>{0.3F, 0.6F}));
}

TEST(SampleRateConverterTest, refusesInvalidFormatsAndInputAfterTheEnd) {
    // The refusal comes from the constructor, and the message spells out both formats.
    EXPECT_THAT([] { SampleRateConverter c(AudioFormat::standard(0.0, 1), AudioFormat::standard(16000.0, 1)); },
                ThrowsMessage<AudioIOError>(StrEq("Cannot create sample-rate converter from 1 ch, 0 Hz, Float32, "
                                                  "deinterleaved to 1 ch, 16000 Hz, Float32, deinterleaved: "
                                                  "invalid format")));
    SampleRateConverter converter(AudioFormat::standard(8000.0, 1), AudioFormat::standard(16000.0, 1));
    std::vector<float> out;
    converter.finish(out);
    const std::vector<float> more{0.1F};
    // Once finish has run, more input is an error rather than being dropped.
    EXPECT_THAT([&] { converter.convertMono(more, out); },
                ThrowsMessage<AudioIOError>(StrEq("Sample-rate conversion failed: input after the end of the stream")));
}

}  // namespace
}  // namespace sonalith::audioio
