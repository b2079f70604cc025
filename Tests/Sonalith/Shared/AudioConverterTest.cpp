/*
 * Checks AudioConverter, which turns PCM buffers, sample buffers, float spans and WAV files into
 * mono float samples at a target rate, 16 kHz mono by default. makeBuffer and stereoWithRight
 * build input in planar or interleaved layouts, as float32 or int16, with a known per-channel
 * offset so the channel mean can be predicted. peakFrequency finds the strongest FFT bin so the
 * tests can show that a tone keeps its pitch. Other tests check counts and the exact refusal text
 * for rates out of range, oversized outputs, NaN or infinite samples, unreadable files and
 * malformed sample buffers.
 */
#include "Sonalith/Shared/AudioConverter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/AudioIO/AudioIOError.hpp"
#include "Platform/AudioIO/WavFileWriter.hpp"
#include "Platform/DSP/Fft.hpp"
#include "Support/TestFiles.hpp"

namespace sonalith {
namespace {

using audioio::AudioFormat;
using audioio::PcmBuffer;
using audioio::SampleFormat;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

float sineAt(int frame, double rate, double frequency) {
    // Amplitude 0.5 leaves room for the channel offsets: with four channels the peak is 0.5 + 0.3
    // = 0.8, still inside the int16 range once scaled.
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * frame / rate));
}

// Every channel c of frame i holds sine(i) + 0.1 × c, so the channel mean is sine(i) + 0.1 × (C − 1) / 2.
PcmBuffer makeBuffer(const AudioFormat& format, int frames, double frequency) {
    auto buffer = PcmBuffer::make(format, static_cast<uint32_t>(frames));
    const int channels = format.channelCount;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const float value = sineAt(i, format.sampleRate, frequency) + 0.1F * static_cast<float>(c);
            // Interleaved data is one plane of frames × channels samples at i × C + c; planar data
            // has one plane per channel, indexed by frame.
            const size_t index = format.isInterleaved ? static_cast<size_t>(i * channels + c) : static_cast<size_t>(i);
            std::byte* at = buffer->bytes(format.isInterleaved ? 0 : c).data() + index * static_cast<size_t>(format.bytesPerSample());
            if (format.commonFormat == SampleFormat::int16) {
                // Int16 samples are the float scaled by 32767 and truncated toward zero.
                const auto sample = static_cast<int16_t>(value * 32767.0F);
                std::memcpy(at, &sample, 2);
            } else {
                std::memcpy(at, &value, 4);
            }
        }
    }
    // A new buffer starts with frame length 0, as the empty-buffer check in
    // targetFormatBufferIsCopiedAsIs relies on, so the filled length must be set here.
    buffer->setFrameLength(static_cast<uint32_t>(frames));
    return std::move(*buffer);
}

// Needs at least 5096 samples: it skips the first 1000, where the resampler is still settling, and
// then analyses 4096.
double peakFrequency(const std::vector<float>& samples, double rate) {
    const int n = 4096;
    dsp::Fft fft(n);
    std::vector<float> frame(samples.begin() + 1000, samples.begin() + 1000 + n);
    // Removing the mean keeps the channel offset from making bin 0 the peak.
    const float mean = std::accumulate(frame.begin(), frame.end(), 0.0F) / static_cast<float>(n);
    for (float& value : frame) {
        value -= mean;
    }
    std::vector<float> power(static_cast<size_t>(fft.binCount()));
    fft.powerSpectrum(frame, power);
    // Bin index × rate / n; at 16 kHz a bin is 3.90625 Hz, so a 500 Hz tone falls on bin 128.
    return static_cast<double>(std::max_element(power.begin(), power.end()) - power.begin()) * rate / n;
}

// Gives the expected output length and how far the actual length may differ from it.
struct LayoutCase {
    const char* name;
    AudioFormat format;
    int frames;
    size_t expectedCount;
    size_t countTolerance;
};

class AudioConverterLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(AudioConverterLayoutTest, convertsToTargetCountAndKeepsTheTone) {
    const LayoutCase& c = GetParam();
    const PcmBuffer input = makeBuffer(c.format, c.frames, 500.0);
    const std::vector<float> out = AudioConverter().resampleBuffer(input);
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(c.expectedCount), static_cast<double>(c.countTolerance));
    EXPECT_NEAR(peakFrequency(out, 16000.0), 500.0, 16000.0 / 4096);
    const float expectedOffset = 0.1F * static_cast<float>(c.format.channelCount - 1) / 2.0F;
    // The tolerance of 0.02 absorbs int16 quantisation and resampling error at a single sample.
    EXPECT_NEAR(out[2000], sineAt(2000, 16000.0, 500.0) + expectedOffset, 0.02F);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AudioConverterLayoutTest,
    ::testing::Values(
        LayoutCase{"stereo48kPlanar", AudioFormat::standard(48000.0, 2), 48000, 16000, 1},
        LayoutCase{"stereo48kInt16Interleaved",
                   AudioFormat{.commonFormat = SampleFormat::int16, .sampleRate = 48000.0, .channelCount = 2, .isInterleaved = true},
                   48000, 16000, 1},
        LayoutCase{"mono44k1", AudioFormat::standard(44100.0, 1), 44100, 16000, 1},
        LayoutCase{"fourChannels16k", AudioFormat::standard(16000.0, 4), 16000, 16000, 0},
        LayoutCase{"fourChannels48k", AudioFormat::standard(48000.0, 4), 48001, 16000, 0},
        LayoutCase{"fourChannels48kInterleaved",
                   AudioFormat{.commonFormat = SampleFormat::float32, .sampleRate = 48000.0, .channelCount = 4, .isInterleaved = true},
                   48002, 16000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioConverterTest, fourChannelsAt48kInterpolateTheChannelMean) {
    const PcmBuffer input = makeBuffer(AudioFormat::standard(48000.0, 4), 30, 500.0);
    const std::vector<float> out = AudioConverter().resampleBuffer(input);
    ASSERT_EQ(out.size(), 10U);
    for (size_t i = 0; i < out.size(); ++i) {
        float sum = 0.0F;
        for (int c = 0; c < 4; ++c) {
            // Output sample i must be the exact mean of the four channels at input frame 3 × i, as
            // the check below asserts.
            sum += input.floatData(c)[3 * i];
        }
        EXPECT_FLOAT_EQ(out[i], 0.25F * sum) << i;
    }
}

TEST(AudioConverterTest, targetFormatBufferIsCopiedAsIs) {
    const PcmBuffer input = makeBuffer(AudioFormat::standard(16000.0, 1), 7, 500.0);
    const std::vector<float> out = AudioConverter().resampleBuffer(input);
    // At the target rate with one channel, the valid frames come out unchanged and any spare
    // capacity is ignored.
    EXPECT_EQ(out, std::vector<float>(input.floatData(0).begin(), input.floatData(0).begin() + 7));

    auto empty = PcmBuffer::make(AudioFormat::standard(16000.0, 1), 4);
    // A buffer with frame length 0 gives no samples.
    EXPECT_TRUE(AudioConverter().resampleBuffer(*empty).empty());
}

TEST(AudioConverterTest, manyChannelsNeedFloatSamples) {
    const AudioFormat format{.commonFormat = SampleFormat::int16, .sampleRate = 48000.0, .channelCount = 3, .isInterleaved = true};
    const PcmBuffer input = makeBuffer(format, 30, 500.0);
    // Three int16 channels in one interleaved plane are refused with this message.
    EXPECT_THAT([&] { AudioConverter().resampleBuffer(input); },
                ThrowsMessage<AudioConverterError>(StrEq("Failed to create conversion buffer")));
}

TEST(AudioConverterTest, resampleLeavesEmptyAndTargetRateInputAlone) {
    const AudioConverter converter;
    // Empty input comes back empty at any source rate, and input already at 16 kHz comes back
    // unchanged.
    EXPECT_TRUE(converter.resample({}, 8000.0).empty());
    const std::vector<float> samples{0.1F, -0.2F, 0.3F};
    EXPECT_EQ(converter.resample(samples, 16000.0), samples);
    const std::vector<float> eightK(8000, 0.25F);
    // One second at 8 kHz doubles to about 16000 samples.
    EXPECT_NEAR(static_cast<double>(converter.resample(eightK, 8000.0).size()), 16000.0, 1.0);
}

// Whole recordings pass through here: samples already at the target rate are not copied.
TEST(AudioConverterTest, atTargetRateCopiesOnlyWhatMustChange) {
    const AudioConverter converter;
    const std::vector<float> samples(4000, 0.25F);
    std::vector<float> converted;
    // With no rate, or with the target rate, the returned span views the caller's samples directly
    // and converted is not touched.
    EXPECT_EQ(converter.atTargetRate(samples, std::nullopt, converted).data(), samples.data());
    EXPECT_EQ(converter.atTargetRate(samples, 16000.0, converted).data(), samples.data());
    EXPECT_TRUE(converted.empty());
    const std::span<const float> upsampled = converter.atTargetRate(samples, 8000.0, converted);
    // Any other rate fills converted, and the span views it instead.
    EXPECT_EQ(upsampled.data(), converted.data());
    EXPECT_NEAR(static_cast<double>(upsampled.size()), 8000.0, 1.0);
}

TEST(AudioConverterTest, constructionRefusesInvalidTargets) {
    // A target rate of 0 fails when the converter is made, not when it is first used.
    EXPECT_THAT([] { AudioConverter converter(0.0); },
                ThrowsMessage<AudioConverterError>(StrEq("Failed to create audio converter")));
    EXPECT_EQ(AudioConverter(std::nullopt).targetFormat(), AudioFormat::standard(16000.0, 1));
    EXPECT_EQ(AudioConverter(24000.0, true).targetFormat(), AudioFormat::standard(24000.0, 1));
}

TEST(AudioConverterTest, samplesAtARateNoAudioHasAreRefusedNamingIt) {
    const std::vector<float> samples(100, 0.25F);
    std::vector<float> converted;
    const std::string refusal = "Invalid audio format: sample rate 1 Hz is out of range (must be 1000 to 768000 Hz)";
    // Both the vector and the span entry points validate the source rate against the same 1000 to
    // 768000 Hz range.
    EXPECT_THAT([&] { AudioConverter().resample(samples, 1.0); }, ThrowsMessage<AudioConverterError>(StrEq(refusal)));
    EXPECT_THAT([&] { AudioConverter().atTargetRate(samples, 1.0, converted); },
                ThrowsMessage<AudioConverterError>(StrEq(refusal)));
}

// The widest ratio the rate range allows (768) on an input just long enough to pass 2^32 - 1
// output samples: refused by its size, before anything of that size is allocated.
TEST(AudioConverterTest, anOutputPastOneConversionsReachIsRefused) {
    // 5592406 × 768 = 4294967808, just past 4294967295, while 5592405 × 768 = 4294967040 would
    // still fit.
    const std::vector<float> samples(5592406, 0.0F);
    EXPECT_THAT([&] { AudioConverter(768000.0).resample(samples, 1000.0); },
                ThrowsMessage<AudioConverterError>(StrEq("Audio conversion failed: 5592406 samples at 1000 Hz make 4294967808 "
                                                         "at 768000 Hz, more than one conversion holds (4294967295)")));
}

// Every way samples come into the converter refuses a NaN or infinite one, naming it (a frame of
// a buffer), before the resampler smears it over its neighbours.
struct NonFiniteCase {
    const char* name;
    std::function<void(std::span<const float> samples)> convert;  // 24 samples, one of them bad
};

// Lets GoogleTest print a case by its name instead of dumping the bytes of the std::function.
void PrintTo(const NonFiniteCase& c, std::ostream* out) { *out << c.name; }

// Each conversion entry point is paired with each bad value.
class AudioConverterNonFiniteTest : public ::testing::TestWithParam<std::tuple<NonFiniteCase, float>> {};

TEST_P(AudioConverterNonFiniteTest, refusesTheSamplesNamingTheFirstBadOne) {
    std::vector<float> samples(24, 0.25F);
    // Index 12 is the first and only bad sample, so every entry point must report 12.
    samples[12] = std::get<1>(GetParam());
    EXPECT_THAT([&] { std::get<0>(GetParam()).convert(samples); },
                ThrowsMessage<AudioConverterError>(StrEq("Invalid audio: sample 12 is not a finite number")));
}

// Stereo at 48 kHz, the samples in the right channel.
audioio::PcmBuffer stereoWithRight(std::span<const float> right) {
    // The left channel is filled with 0.25 and the right gets the given samples, so the bad value
    // sits at frame 12 of the right channel.
    auto buffer = PcmBuffer::make(AudioFormat::standard(48000.0, 2), static_cast<uint32_t>(right.size()));
    std::fill(buffer->floatData(0).begin(), buffer->floatData(0).end(), 0.25F);
    std::copy(right.begin(), right.end(), buffer->floatData(1).begin());
    buffer->setFrameLength(static_cast<uint32_t>(right.size()));
    return std::move(*buffer);
}

// Combine gives 5 entry points × 2 bad values = 10 instances, named with a "_nan" or "_infinity"
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Entries, AudioConverterNonFiniteTest,
    ::testing::Combine(
        ::testing::Values(
            NonFiniteCase{"resample", [](std::span<const float> s) { AudioConverter().resample(s, 8000.0); }},
            NonFiniteCase{"resampleAtTheTargetRate", [](std::span<const float> s) { AudioConverter().resample(s, 16000.0); }},
            NonFiniteCase{"atTargetRateWithoutARate",
                          [](std::span<const float> s) {
                              std::vector<float> converted;
                              AudioConverter().atTargetRate(s, std::nullopt, converted);
                          }},
            NonFiniteCase{"resampleBuffer", [](std::span<const float> s) { AudioConverter().resampleBuffer(stereoWithRight(s)); }},
            NonFiniteCase{"resampleSampleBuffer",
                          [](std::span<const float> s) {
                              // fromFloats takes planar data: a plane of 0.25 for the left
                              // channel, followed by the given samples for the right.
                              std::vector<float> planar(s.size(), 0.25F);
                              planar.insert(planar.end(), s.begin(), s.end());
                              AudioConverter().resampleSampleBuffer(
                                  audioio::SampleBuffer::fromFloats(AudioFormat::standard(48000.0, 2), planar));
                          }}),
        ::testing::Values(std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity())),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::isnan(std::get<1>(info.param)) ? "_nan" : "_infinity");
    });

class AudioConverterFileTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory directory_;
    // Members are made in declaration order, so directory_ exists before this reference binds to
    // its path; swapping the two would leave it dangling.
    const std::filesystem::path& folder_ = directory_.path();
};

TEST_F(AudioConverterFileTest, stereo44k1FileBecomes16kMono) {
    // Two seconds plus 123 frames, so the length is not a whole multiple of anything the resampler
    // steps by.
    const int frames = 44100 * 2 + 123;
    std::vector<float> interleaved;
    for (int i = 0; i < frames; ++i) {
        interleaved.push_back(sineAt(i, 44100.0, 440.0));
        // The right channel is the negated left plus 0.2, so the mean of each frame is 0.1.
        interleaved.push_back(-sineAt(i, 44100.0, 440.0) + 0.2F);
    }
    const auto path = folder_ / "stereo.wav";
    audioio::writeWavFile(path, 44100, 2, interleaved, audioio::WavEncoding::float32);
    const std::vector<float> out = AudioConverter().resampleAudioFile(path);
    // 88323 × 16000 / 44100 ≈ 32044.1 samples.
    EXPECT_NEAR(static_cast<double>(out.size()), frames * 16000.0 / 44100.0, 1.0);
    // Left and right cancel but for the offset: the mean is a constant 0.1.
    EXPECT_NEAR(out[10000], 0.1F, 1e-3F);
}

TEST_F(AudioConverterFileTest, monoFileKeepsItsTone) {
    std::vector<float> samples;
    for (int i = 0; i < 24000; ++i) {
        samples.push_back(sineAt(i, 8000.0, 700.0));
    }
    const auto path = folder_ / "mono.wav";
    audioio::writeWavFile(path, 8000, 1, samples);
    const std::vector<float> out = AudioConverter().resampleAudioFile(path);
    // 24000 samples at 8 kHz are three seconds, which is 48000 samples at 16 kHz.
    EXPECT_NEAR(static_cast<double>(out.size()), 48000.0, 1.0);
    EXPECT_NEAR(peakFrequency(out, 16000.0), 700.0, 16000.0 / 4096);
}

TEST_F(AudioConverterFileTest, emptyAndMissingFiles) {
    const auto path = folder_ / "empty.wav";
    audioio::writeWavFile(path, 44100, 2, {});
    // A WAV file with no frames gives no samples rather than an error.
    EXPECT_TRUE(AudioConverter().resampleAudioFile(path).empty());
    const auto missing = folder_ / "missing.wav";
    EXPECT_THAT([&] { AudioConverter().resampleAudioFile(missing); },
                ThrowsMessage<audioio::AudioIOError>(StartsWith("Cannot open audio file \"" + missing.string() + "\"")));
}

// A few kilobytes declared at 1 Hz would become tens of millions of samples at 16 kHz.
TEST_F(AudioConverterFileTest, aSmallFileDeclaringOneHertzIsRefusedByItsRate) {
    const auto path = folder_ / "one-hertz.wav";
    audioio::writeWavFile(path, 1, 1, std::vector<float>(5000, 0.25F));
    // The rate is refused as an AudioIOError on open, before any samples are read or resampled.
    EXPECT_THAT([&] { AudioConverter().resampleAudioFile(path); },
                ThrowsMessage<audioio::AudioIOError>(StrEq("Cannot open audio file \"" + path.string() +
                                                           "\": sample rate 1 Hz is out of range (must be 1000 to 768000 Hz)")));
}

// Float files can hold NaN; the refusal names the frame in the file, here in its second second.
TEST_F(AudioConverterFileTest, aNaNInAFloatFileIsRefusedNamingItsFrame) {
    std::vector<float> samples(96000, 0.25F);
    samples[60000] = std::numeric_limits<float>::quiet_NaN();
    const auto path = folder_ / "nan.wav";
    audioio::writeWavFile(path, 48000, 1, samples, audioio::WavEncoding::float32);
    // The NaN is reported while reading the file, as an AudioIOError, and sample 60000 falls 1.25
    // s in at 48 kHz.
    EXPECT_THAT([&] { AudioConverter().resampleAudioFile(path); },
                ThrowsMessage<audioio::AudioIOError>(StrEq("Cannot read audio file \"" + path.string() +
                                                           "\": sample 60000 is not a finite number")));
}

TEST(AudioConverterSampleBufferTest, convertsCapturedStereo) {
    const AudioFormat format = AudioFormat::standard(48000.0, 2);
    std::vector<float> planar(48000 * 2);
    for (int i = 0; i < 48000; ++i) {
        // The first 48000 values form the left plane and the next 48000 the right, holding the
        // same 1 kHz tone.
        planar[static_cast<size_t>(i)] = sineAt(i, 48000.0, 1000.0);
        planar[static_cast<size_t>(48000 + i)] = sineAt(i, 48000.0, 1000.0);
    }
    const std::vector<float> out =
        AudioConverter().resampleSampleBuffer(audioio::SampleBuffer::fromFloats(format, planar));
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
    EXPECT_NEAR(peakFrequency(out, 16000.0), 1000.0, 16000.0 / 4096);
}

struct SampleBufferFailure {
    const char* name;
    std::optional<AudioFormat> description;
    size_t byteCount;
    std::string message;
};

class AudioConverterSampleBufferFailureTest : public ::testing::TestWithParam<SampleBufferFailure> {};

TEST_P(AudioConverterSampleBufferFailureTest, reportsWhatWentWrong) {
    // Four frames are declared: 16 bytes is four mono float32 samples, and 15 is one byte short.
    const audioio::SampleBuffer sampleBuffer(GetParam().description, 4, std::vector<std::byte>(GetParam().byteCount));
    EXPECT_THAT([&] { AudioConverter().resampleSampleBuffer(sampleBuffer); },
                ThrowsMessage<AudioConverterError>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AudioConverterSampleBufferFailureTest,
    ::testing::Values(
        SampleBufferFailure{"noDescription", std::nullopt, 16, "Sample buffer is missing a valid audio format description."},
        SampleBufferFailure{"zeroRate", AudioFormat::standard(0.0, 1), 16,
                            "Failed to create a source audio format description for CMSampleBuffer."},
        SampleBufferFailure{"shortData", AudioFormat::standard(16000.0, 1), 15,
                            "Failed to copy samples from CMSampleBuffer (status: -12733)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
