/*
 * Checks the mel-spectrogram extractor end to end and piece by piece. The parameterised case
 * checks how many frames silence and empty audio give. Direct tests check the reflection padding,
 * the centred periodic window and the triangular filterbank. A slow double-precision DFT built
 * from the extractor's own window and filters must match the fast path on random audio. Sizes the
 * extractor cannot use must throw at construction.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <numbers>
#include <random>

namespace sonalith {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::FloatNear;

// Builds the extractor from the StyleTTS2Constants values, so every test below checks that
// configuration: 2048-point DFT, 1200-sample window, 300-sample hop, 80 bands.
StyleTTS2MelExtractor extractor() {
    using namespace StyleTTS2Constants;
    return StyleTTS2MelExtractor(melNFFT, melWinLength, melHopLength, melNMels, melFilterSampleRate, melLogMean,
                                 melLogStd, melLogEpsilon);
}

// The value of a frame with zero energy, where only the epsilon 1e-5 reaches the log, normalised
// with mean -4 and scale 4, the same formula naiveMel uses.
const float kSilence = (std::log(0.00001f) + 4.0f) / 4.0f;  // about -1.8782

// One length case: the number of input samples and the frame count the extractor must report for
// it.
struct FrameCase {
    size_t samples;
    int64_t frames;
};

class StyleTTS2MelFramesTest : public ::testing::TestWithParam<FrameCase> {};

// Reflect-padding by 1024 on each side adds exactly one DFT length, so frames = samples / 300 + 1:
// 24000 gives 81, 299 gives 1 and 300 gives 2. Empty audio is padded to 2048 zeros and still gives
// one frame.
TEST_P(StyleTTS2MelFramesTest, oneFramePerHopPlusOne) {
    const auto mel = extractor().compute(std::vector<float>(GetParam().samples, 0.0f));
    EXPECT_EQ(mel.frames, GetParam().frames);
    // The output holds 80 bands for each frame.
    EXPECT_EQ(mel.mel.size(), static_cast<size_t>(80 * GetParam().frames));
    EXPECT_THAT(mel.mel, Each(FloatNear(kSilence, 1e-6f)));  // silence, and the padding of empty audio
}

INSTANTIATE_TEST_SUITE_P(Lengths, StyleTTS2MelFramesTest,
                         ::testing::Values(FrameCase{24000, 81}, FrameCase{299, 1}, FrameCase{300, 2}, FrameCase{0, 1}),
                         [](const auto& info) { return "samples" + std::to_string(info.param.samples); });

TEST(StyleTTS2MelExtractorTest, reflectPaddingMirrorsWithoutRepeatingTheEnds) {
    // The mirror leaves out the edge sample: padding 1,2,3,4 by 2 puts 3,2 in front and 3,2
    // behind, not 2,1 and 4,3.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({1, 2, 3, 4}, 2), ElementsAre(3, 2, 1, 2, 3, 4, 3, 2));
    // Even when the pad is longer than the input, the output still has 2 + 2 * 3 = 8 values.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({1, 2}, 3), ElementsAre(2, 2, 2, 1, 2, 1, 1, 1));
    // Empty input has nothing to mirror, so it is padded with zeros.
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({}, 2), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(StyleTTS2MelExtractor::reflectPad({5}, 0), ElementsAre(5));
}

TEST(StyleTTS2MelExtractorTest, thePeriodicWindowSitsInTheMiddleOfTheDft) {
    // A 1200-sample window centred in 2048 points leaves (2048 - 1200) / 2 = 424 zeros on each
    // side, at indices 0-423 and 1624-2047.
    const std::vector<float> window = StyleTTS2MelExtractor::hannWindowPadded(1200, 2048);
    ASSERT_EQ(window.size(), 2048u);
    for (size_t i = 0; i < 424; ++i) ASSERT_EQ(window[i], 0.0f) << i;
    for (size_t i = 1624; i < 2048; ++i) ASSERT_EQ(window[i], 0.0f) << i;
    // A periodic Hann window starts at exactly zero and peaks at its sample 600, which is index
    // 424 + 600 = 1024. Unlike a symmetric window, its last sample, at 1623, is not zero.
    EXPECT_EQ(window[424], 0.0f);
    EXPECT_FLOAT_EQ(window[1024], 1.0f);
    EXPECT_GT(window[1623], 0.0f);
}

TEST(StyleTTS2MelExtractorTest, filtersAreTrianglesUpTo8000Hz) {
    const StyleTTS2MelExtractor mel = extractor();
    const auto& weights = mel.melFilterbankFlat();
    // The filters are stored band-major: 80 rows of 1025 bins, that is 2048 / 2 + 1 DFT bins.
    ASSERT_EQ(weights.size(), 80u * 1025u);
    EXPECT_THAT(weights, Each(::testing::AllOf(::testing::Ge(0.0f), ::testing::Le(1.0f))));
    // Bin 1024 is 8,000 Hz, the last band's right edge (to Float32 rounding of the mel scale).
    for (size_t band = 0; band < 79; ++band) EXPECT_EQ(weights[band * 1025 + 1024], 0.0f) << band;
    // Float32 rounding of the mel scale may leave a tiny weight on bin 1024 in the last band only.
    EXPECT_LT(weights[79 * 1025 + 1024], 1e-4f);
    EXPECT_EQ(weights[0], 0.0f);  // the first band's left edge is 0 Hz
    // No band may be all zero, or that band would always sit at the silence value.
    for (size_t band = 0; band < 80; ++band) {
        float peak = 0.0f;
        for (size_t bin = 0; bin < 1025; ++bin) peak = std::max(peak, weights[band * 1025 + bin]);
        EXPECT_GT(peak, 0.0f) << band;
    }
}

// The mel of a random signal, computed the slow way in double precision with a naive DFT.
std::vector<double> naiveMel(const StyleTTS2MelExtractor& extractor, const std::vector<float>& audio) {
    // Pads by half the DFT length, as the extractor does, so the frame count formula below
    // matches.
    const std::vector<float> padded = StyleTTS2MelExtractor::reflectPad(audio, 1024);
    // For 650 samples: 650 + 2048 = 2698 padded, (2698 - 2048) / 300 + 1 = 3 frames.
    const int64_t frames = static_cast<int64_t>((padded.size() - 2048) / 300) + 1;
    std::vector<double> mel(static_cast<size_t>(80 * frames));
    for (int64_t f = 0; f < frames; ++f) {
        std::vector<double> power(1025);
        for (size_t bin = 0; bin < 1025; ++bin) {
            double re = 0.0, im = 0.0;
            for (size_t n = 0; n < 2048; ++n) {
                // Uses the extractor's own window and filterbank, so only the transform, power,
                // filtering and log scaling are checked against it.
                const double x = padded[static_cast<size_t>(f) * 300 + n] * extractor.window()[n];
                // Reducing bin * n modulo 2048 keeps the angle within one period, so the cosine
                // and sine stay accurate for large products.
                const double angle = -2.0 * std::numbers::pi * static_cast<double>(bin * n % 2048) / 2048.0;
                re += x * std::cos(angle);
                im += x * std::sin(angle);
            }
            power[bin] = re * re + im * im;
        }
        for (size_t band = 0; band < 80; ++band) {
            double energy = 0.0;
            for (size_t bin = 0; bin < 1025; ++bin) energy += extractor.melFilterbankFlat()[band * 1025 + bin] * power[bin];
            // Stores band-major, each band's frames together, in the layout compute returns.
            mel[band * static_cast<size_t>(frames) + static_cast<size_t>(f)] = (std::log(energy + 1e-5) + 4.0) / 4.0;
        }
    }
    return mel;
}

TEST(StyleTTS2MelExtractorTest, matchesANaiveDftOfTheSameFrames) {
    // A fixed seed keeps the random audio, and so the expected values, the same on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> audio(650);
    for (float& sample : audio) sample = uniform(random);
    const StyleTTS2MelExtractor fast = extractor();
    const auto mel = fast.compute(audio);
    const std::vector<double> expected = naiveMel(fast, audio);
    ASSERT_EQ(mel.frames, 3);
    ASSERT_EQ(mel.mel.size(), expected.size());
    // The 1e-3 tolerance covers the gap between the float FFT path and this double-precision sum.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(mel.mel[i], expected[i], 1e-3) << i;
}

TEST(StyleTTS2MelExtractorTest, unusableSizesAreRefused) {
    // A 1024-point DFT cannot hold the 1200-sample window, and a hop of 0 would never advance
    // between frames.
    EXPECT_THROW(StyleTTS2MelExtractor(1024, 1200, 300, 80, 16000, -4.0f, 4.0f, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4.0f, 4.0f, 1e-5f), std::invalid_argument);
}

}  // namespace
}  // namespace sonalith
