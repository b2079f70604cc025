/*
 * Checks the mel front end against a slow double-precision reference. The reference applies
 * pre-emphasis, pads by half the FFT size on each side and takes a windowed spectrum with a direct
 * DFT. It then applies the filter bank, takes a guarded log, and normalises each band by the mean
 * and deviation of its valid frames, with the remaining frames set to zero. Further tests pin the
 * frame counts and the window's placement and zero slots. They also pin the first filter's weight,
 * how padOrTruncate fits features to a fixed frame count, and the constructor's refusal of
 * unusable settings.
 */
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"

#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <complex>
#include <numbers>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Config = CohereMelSpectrogram::Config;

// A chirp over a little white noise, so that every band holds energy well above the float
// transform's rounding.
std::vector<float> chirp(size_t count) {
    std::vector<float> samples(count);
    uint32_t state = 7;
    for (size_t i = 0; i < count; ++i) {
        const double t = double(i) / 16000.0;
        // A linear congruential step with a fixed seed, so every run feeds the same samples.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits scaled to [0, 1), centred and scaled give noise within ±0.01.
        const double noise = (double(state >> 8) / 16777216.0 - 0.5) * 0.02;
        samples[i] = float(0.4 * std::sin(2 * std::numbers::pi * (200 + 900 * t) * t) + noise);
    }
    return samples;
}

// The front end written out plainly in double precision with a direct DFT, from the same
// window and filter bank, as the reference the fast path must match.
std::vector<std::vector<double>> referenceFeatures(const CohereMelSpectrogram& front, const std::vector<float>& audio) {
    const Config& c = front.config();
    const int n = front.nFFT(), bins = n / 2 + 1;
    std::vector<double> y(audio.begin(), audio.end());
    // Runs from the last sample down to index 1 and reads the unchanged audio, so y[0] keeps its
    // value. It is skipped when preemph is zero or there are fewer than two samples.
    for (size_t i = y.size(); c.preemph != 0 && audio.size() >= 2 && i-- > 1;) y[i] = audio[i] - double(c.preemph) * audio[i - 1];
    // n/2 zeros on each side centre the first frame on sample 0.
    std::vector<double> padded(size_t(n / 2), 0.0);
    padded.insert(padded.end(), y.begin(), y.end());
    padded.resize(padded.size() + size_t(n / 2), 0.0);
    // The padded length is size + n, so frames = size / hop + 1, one more than valid. The tests
    // show 4000 samples giving 26 frames and 25 valid.
    const int frames = int((padded.size() - size_t(n)) / size_t(c.hopLength) + 1);
    const int valid = int(audio.size()) / c.hopLength;
    std::vector<std::vector<double>> mel(size_t(c.nMels), std::vector<double>(size_t(frames), 0.0));
    for (int t = 0; t < frames; ++t) {
        for (int k = 0; k < bins; ++k) {
            std::complex<double> sum = 0;
            for (int i = 0; i < n; ++i) {
                sum += padded[size_t(t * c.hopLength + i)] * double(front.paddedWindow()[size_t(i)]) *
                       std::polar(1.0, -2 * std::numbers::pi * k * i / n);
            }
            // magPower 2 gives power and 1 gives magnitude.
            const double power = std::pow(std::abs(sum), double(c.magPower));
            for (int m = 0; m < c.nMels; ++m) mel[size_t(m)][size_t(t)] += double(front.melFilter()[size_t(m)][size_t(k)]) * power;
        }
    }
    for (auto& band : mel) {
        for (double& v : band) v = std::log(double(c.logZeroGuard) + v);
        double mean = 0, squares = 0;
        // The mean and deviation use only valid frames, and the deviation divides by valid − 1.
        for (int t = 0; t < valid; ++t) mean += band[size_t(t)] / valid;
        for (int t = 0; t < valid; ++t) squares += (band[size_t(t)] - mean) * (band[size_t(t)] - mean);
        const double deviation = std::sqrt(squares / (valid - 1));
        // Frames from valid onward become exactly 0. cmvnEpsilon keeps a constant band, whose
        // deviation is 0, at 0 instead of dividing by zero.
        for (int t = 0; t < frames; ++t) band[size_t(t)] = t < valid ? (band[size_t(t)] - mean) / (deviation + c.cmvnEpsilon) : 0.0;
    }
    return mel;
}

TEST(CohereMelSpectrogramTest, matchesAPlainDirectTransform) {
    // The second setting fills the whole 512-point frame with the window, skips pre-emphasis and
    // uses magnitude, covering the branches the default leaves out.
    for (Config config : {Config{}, Config{.winLength = 512, .preemph = 0.0f, .magPower = 1.0f}}) {
        CohereMelSpectrogram front(config);
        const auto audio = chirp(4000);
        const auto output = front.compute(audio);
        const auto expected = referenceFeatures(front, audio);
        ASSERT_EQ(output.mel.size(), 128u);
        ASSERT_EQ(output.mel[0].size(), 26u);
        EXPECT_EQ(output.validFrames, 25);
        double worst = 0;
        for (size_t m = 0; m < 128; ++m) {
            for (size_t t = 0; t < 26; ++t) worst = std::max(worst, std::abs(output.mel[m][t] - expected[m][t]));
        }
        // The bound allows for the float transform's rounding against the double reference.
        EXPECT_LT(worst, 2e-3) << config.toString();
    }
}

TEST(CohereMelSpectrogramTest, framesAndValidFrames) {
    CohereMelSpectrogram front(Config{});
    // No samples still give one frame (0 / hop + 1), with zero valid frames and every value 0.
    const auto empty = front.compute({});
    EXPECT_EQ(empty.validFrames, 0);
    ASSERT_EQ(empty.mel[0].size(), 1u);
    for (const auto& band : empty.mel) EXPECT_EQ(band[0], 0.0f);
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(empty.mel, 0, 3500).second, 0);

    // 16000 samples give 100 valid frames plus one trailing frame, which is zeroed.
    const auto second = front.compute(chirp(16000));
    EXPECT_EQ(second.validFrames, 100);
    ASSERT_EQ(second.mel[5].size(), 101u);
    for (const auto& band : second.mel) EXPECT_EQ(band[100], 0.0f);

    // Negative counts clamp to 0, and other counts divide down by the hop: 559999 gives 3499.
    EXPECT_EQ(front.validFrameCount(-5), 0);
    EXPECT_EQ(front.validFrameCount(559999), 3499);
}

TEST(CohereMelSpectrogramTest, constantBandBecomesZeroAndPreemphasisIsOptional) {
    CohereMelSpectrogram front(Config{.preemph = 0.0f});
    // Every frame of silence holds the same log value, so each band's deviation is 0 and
    // normalisation yields 0.
    const auto silence = front.compute(std::vector<float>(3200, 0.0f));
    for (const auto& band : silence.mel) {
        for (float v : band) EXPECT_EQ(v, 0.0f);
    }
    // One sample: pre-emphasis is skipped, nothing reads past the end.
    EXPECT_EQ(CohereMelSpectrogram(Config{}).compute(std::vector<float>{0.5f}).validFrames, 0);
}

TEST(CohereMelSpectrogramTest, windowAndFilterBank) {
    CohereMelSpectrogram front(Config{});
    // By default the window is shorter than the 512-point frame and sits in its middle. Slots up
    // to 56 are zero, it peaks near 1 at slot 256, and it is zero again at slot 456.
    EXPECT_EQ(front.nFFT(), 512);
    const auto& window = front.paddedWindow();
    EXPECT_EQ(window[55], 0.0f);
    EXPECT_EQ(window[56], 0.0f);  // the symmetric window's ends are zero
    EXPECT_GT(window[57], 0.0f);
    EXPECT_NEAR(window[56 + 200], 1.0f, 1e-4);
    EXPECT_GT(window[454], 0.0f);
    EXPECT_EQ(window[456], 0.0f);
    EXPECT_EQ(CohereMelSpectrogram(Config{.winLength = 512}).nFFT(), 512);
    // A one-sample window becomes a single zero slot.
    EXPECT_EQ(CohereMelSpectrogram(Config{.winLength = 1}).paddedWindow(), std::vector<float>{0.0f});

    ASSERT_EQ(front.melFilter().size(), 128u);
    // Band 0 rises from 0 Hz to its centre near 23 Hz and falls to 47 Hz: its only bin, 31.25 Hz,
    // lies on the falling side.
    const double step = (15.0 + std::log(8.0) / 0.06875177) / 129.0;
    const double left = 0, centre = step * 200.0 / 3.0, right = 2 * step * 200.0 / 3.0;
    // Bins are 31.25 Hz apart. With the centre at about 23.38 Hz and the right edge at about 46.77
    // Hz, the falling slope gives about 0.664. The 2 / (right − left) area factor then brings the
    // weight to about 0.0284.
    EXPECT_NEAR(front.melFilter()[0][1], (right - 31.25) / (right - centre) * 2.0 / (right - left), 1e-6);
    EXPECT_EQ(front.melFilter()[0][0], 0.0f);
    EXPECT_EQ(front.melFilter()[0][2], 0.0f);
    for (const auto& band : front.melFilter()) {
        // 257 bins is n / 2 + 1 for n = 512.
        ASSERT_EQ(band.size(), 257u);
        for (float weight : band) EXPECT_GE(weight, 0.0f);
    }
}

TEST(CohereMelSpectrogramTest, fitsToAFixedFrameCount) {
    std::vector<std::vector<float>> mel(2, std::vector<float>(101, 1.0f));
    // 101 frames with 100 valid are padded to 3500. The returned length is the valid count, and
    // all 101 existing frames are copied, so frame 100 keeps its 1 while frame 101 is padding.
    auto [padded, length] = CohereMelSpectrogram::padOrTruncate(mel, 100, 3500);
    EXPECT_EQ(length, 100);
    EXPECT_EQ(padded[1].size(), 3500u);
    EXPECT_EQ(padded[1][100], 1.0f);
    EXPECT_EQ(padded[1][101], 0.0f);
    // Longer input is cut to 3500 frames, and the length is capped at 3500 even though 3999 frames
    // were valid.
    auto [cut, cutLength] = CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>>(2, std::vector<float>(4000, 1.0f)), 3999, 3500);
    EXPECT_EQ(cutLength, 3500);
    EXPECT_EQ(cut[0].size(), 3500u);
    // Input with no bands gives an empty result.
    EXPECT_TRUE(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).first.empty());
}

// Construction fails on a non-positive hop, window or band count and on windows above 65536,
// before any audio is seen.
TEST(CohereMelSpectrogramTest, refusesSettingsThatCannotWork) {
    struct Case { Config config; const char* message; };
    for (const Case& c : {Case{Config{.hopLength = 0}, "Invalid input: hopLength must be positive (got 0)"},
                          Case{Config{.winLength = -3}, "Invalid input: winLength must be positive (got -3)"},
                          Case{Config{.nMels = 0}, "Invalid input: nMels must be positive (got 0)"},
                          Case{Config{.winLength = 70000}, "Invalid input: winLength must be at most 65536 (got 70000)"}}) {
        EXPECT_THAT([&] { CohereMelSpectrogram front(c.config); }, ThrowsMessage<CohereAsrError>(StrEq(c.message)));
    }
}

}  // namespace
}  // namespace sonalith
