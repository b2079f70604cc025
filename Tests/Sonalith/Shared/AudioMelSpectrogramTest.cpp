/*
 * Checks AudioMelSpectrogram, which turns samples into log-mel frames. The defaults seen here are
 * 16 kHz, 128 bands, a 512-point transform (257 bins), a hop of 160 and a 400-sample window. The
 * tests cover frame counts of the nested and flat outputs under centre and pre-padded modes,
 * rounding up with padTo, forcing a frame count, the log floor, the filterbank's shape, continuity
 * across chunks through the previous-sample argument, and a full comparison with a naive
 * double-precision DFT. noise gives seeded uniform input so every run sees the same samples.
 */
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace sonalith {
namespace {

using ::testing::Each;
using ::testing::FloatEq;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using PaddingMode = AudioMelSpectrogram::PaddingMode;

std::vector<float> noise(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.5F, 0.5F);
    std::vector<float> samples(count);
    for (float& sample : samples) {
        sample = uniform(random);
    }
    return samples;
}

struct FlatCountCase {
    const char* name;
    size_t samples;
    int padTo;
    int64_t melLength;
    int64_t numFrames;
};

class MelFlatCountTest : public ::testing::TestWithParam<FlatCountCase> {};

TEST_P(MelFlatCountTest, countsFramesOfBothFlatForms) {
    const FlatCountCase& c = GetParam();
    // padTo rounds numFrames up to a multiple of it; the frames added by the rounding are zeros.
    AudioMelSpectrogram mel(AudioMelSpectrogramConfig{.padTo = c.padTo});
    const std::vector<float> audio = noise(c.samples, 1);
    // The second argument is the sample before the first one, used by pre-emphasis; 0 starts a
    // fresh signal.
    const auto flat = mel.computeFlat(audio, 0.0F);
    const auto transposed = mel.computeFlatTransposed(audio, 0.0F);
    for (const auto* result : {&flat, &transposed}) {
        EXPECT_EQ(result->melLength, c.melLength);
        EXPECT_EQ(result->numFrames, c.numFrames);
        // The flat buffer holds 128 values for every frame, padding included.
        ASSERT_EQ(result->mel.size(), static_cast<size_t>(128 * c.numFrames));
    }
    if (c.melLength == 0) {
        EXPECT_THAT(flat.mel, Each(FloatEq(0.0F)));
        return;
    }
    // Padding frames are zeros, not the log of the floor.
    for (int64_t t = c.melLength; t < c.numFrames; ++t) {
        for (int m = 0; m < 128; ++m) {
            // The flat form is band-major (m × numFrames + t), the transposed form frame-major (t
            // × 128 + m).
            EXPECT_EQ(flat.mel[static_cast<size_t>(m * c.numFrames + t)], 0.0F);
            EXPECT_EQ(transposed.mel[static_cast<size_t>(t * 128 + m)], 0.0F);
        }
    }
    // The two layouts hold the same values.
    for (int64_t t = 0; t < c.melLength; ++t) {
        for (int m = 0; m < 128; ++m) {
            ASSERT_EQ(flat.mel[static_cast<size_t>(m * c.numFrames + t)], transposed.mel[static_cast<size_t>(t * 128 + m)]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, MelFlatCountTest,
                         ::testing::Values(FlatCountCase{"oneSecond", 16000, 1, 101, 101},
                                           FlatCountCase{"oneSecondPaddedTo16", 16000, 16, 101, 112},
                                           FlatCountCase{"oneSample", 1, 1, 1, 1},
                                           FlatCountCase{"empty", 0, 1, 0, 1},
                                           FlatCountCase{"padToZeroIsOne", 16000, 0, 101, 101},
                                           FlatCountCase{"padToNegativeIsOne", 161, -3, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NestedCountCase {
    const char* name;
    size_t samples;
    int64_t frames;
};

class MelNestedCountTest : public ::testing::TestWithParam<NestedCountCase> {};

TEST_P(MelNestedCountTest, countsUnpaddedFrames) {
    const AudioMelSpectrogram mel;
    // compute returns [1][128][frames], with no padding frames.
    const auto result = mel.compute(noise(GetParam().samples, 2));
    EXPECT_EQ(result.melLength, GetParam().frames);
    if (GetParam().frames == 0) {
        EXPECT_TRUE(result.mel.empty());
        return;
    }
    ASSERT_EQ(result.mel.size(), 1U);
    ASSERT_EQ(result.mel[0].size(), 128U);
    EXPECT_EQ(result.mel[0][0].size(), static_cast<size_t>(GetParam().frames));
}

INSTANTIATE_TEST_SUITE_P(Counts, MelNestedCountTest,
                         ::testing::Values(NestedCountCase{"shorterThanHalfAWindow", 240, 0},
                                           NestedCountCase{"justOverHalf", 241, 1},
                                           NestedCountCase{"justUnderTwo", 559, 1},
                                           NestedCountCase{"two", 560, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioMelSpectrogramTest, prePaddedModeCountsWithTheTransformLength) {
    AudioMelSpectrogram mel;
    // 352 pre-padded samples give no real frame but still one zero-filled frame of 128 values; 400
    // samples give one frame.
    const auto tooShort = mel.computeFlatTransposed(noise(352, 3), 0.0F, PaddingMode::prePadded);
    EXPECT_EQ(tooShort.melLength, 0);
    EXPECT_EQ(tooShort.numFrames, 1);
    EXPECT_EQ(tooShort.mel, std::vector<float>(128, 0.0F));
    const auto one = mel.computeFlatTransposed(noise(400, 3), 0.0F, PaddingMode::prePadded);
    EXPECT_EQ(one.melLength, 1);
}

TEST(AudioMelSpectrogramTest, expectedFrameCountPastTheSignalGivesTheFloor) {
    AudioMelSpectrogram mel;
    const std::vector<float> audio = noise(1600, 4);
    // Twenty frames are forced, although 1600 centre-padded samples give only 1600 / 160 + 1 = 11.
    const auto result = mel.computeFlatTransposed(audio, 0.0F, PaddingMode::center, 20);
    ASSERT_EQ(result.melLength, 20);
    const float floorLog = std::log(5.9604645e-8F);
    // Centre padding ends at 1600 + 512; frames starting at or past that are empty.
    for (int64_t t = 0; t < 20; ++t) {
        // Frame t's window starts at t × 160 + 56 in the padded signal, so frames 13 to 19 start
        // at or past 2112 and see only the floor.
        const bool isPastEnd = t * 160 + 56 >= 1600 + 512;
        for (int m = 0; m < 128; ++m) {
            const float value = result.mel[static_cast<size_t>(t * 128 + m)];
            if (isPastEnd) {
                ASSERT_FLOAT_EQ(value, floorLog) << t;
            }
        }
    }
    // An expected count of 0 means zero frames, not "use the natural count".
    EXPECT_EQ(mel.computeFlatTransposed(audio, 0.0F, PaddingMode::center, 0).melLength, 0);
}

TEST(AudioMelSpectrogramTest, clampedFloorOnSilence) {
    AudioMelSpectrogram mel(AudioMelSpectrogramConfig{.logFloor = 1e-5F, .logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped});
    const auto result = mel.computeFlat(std::vector<float>(800, 0.0F), 0.0F);
    // On silence every value is the log of the floor.
    EXPECT_THAT(result.mel, Each(FloatEq(std::log(1e-5F))));
}

TEST(AudioMelSpectrogramTest, filterbankSpansZeroToNyquistWithSlaneyAreaNormalisation) {
    const AudioMelSpectrogram mel;
    const auto& edges = mel.melBandEdgesHz();
    // 128 bands need 130 edges: band m rises from edges[m], peaks at edges[m + 1] and falls to
    // zero at edges[m + 2].
    ASSERT_EQ(edges.size(), 130U);
    EXPECT_EQ(edges.front(), 0.0F);
    EXPECT_NEAR(edges.back(), 8000.0F, 0.01F);
    EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
    // Linear below 1 kHz: equally spaced there.
    EXPECT_NEAR(edges[2] - edges[1], edges[1] - edges[0], 1e-3F);

    const auto filterbank = mel.getFilterbank();
    ASSERT_EQ(filterbank.size(), 128U);
    for (size_t m = 0; m < filterbank.size(); ++m) {
        ASSERT_EQ(filterbank[m].size(), 257U);
        // Area normalisation scales each triangle to height 2 / width, giving it an area of 1; no
        // weight may exceed that.
        const float limit = 2.0F / (edges[m + 2] - edges[m]);
        float peak = 0.0F;
        for (size_t k = 0; k < 257; ++k) {
            // Bin k lies at 16000 × k / 512 Hz, a spacing of 31.25 Hz.
            const float f = 16000.0F * static_cast<float>(k) / 512.0F;
            const float weight = filterbank[m][k];
            EXPECT_GE(weight, 0.0F);
            EXPECT_LE(weight, limit * 1.0001F) << "band " << m;
            if (f < edges[m] || f > edges[m + 2]) {
                EXPECT_EQ(weight, 0.0F) << "band " << m << " bin " << k;
            }
            peak = std::max(peak, weight);
        }
        // Every band, even the narrowest at low frequency, must catch at least one bin.
        EXPECT_GT(peak, 0.0F) << "band " << m;
    }
}

// Chunked input: the second chunk's frames equal the whole signal's frames from the seam on.
// The window fills the transform frame, so the second chunk's first frame starts on the seam.
TEST(AudioMelSpectrogramTest, chunkedInputMatchesTheWholeFromTheSeamOn) {
    // A window of 512 equals nFFT, so no window offset shifts where frames begin.
    AudioMelSpectrogram mel(AudioMelSpectrogramConfig{.winLength = 512});
    const std::vector<float> audio = noise(3200, 5);
    const size_t seam = 1600;
    const std::span<const float> whole(audio);
    const auto expected = mel.computeFlatTransposed(whole, 0.3F, PaddingMode::prePadded);
    // Passing audio[seam − 1] as the previous sample gives the second chunk the same pre-emphasis
    // it had inside the whole signal.
    const auto continued = mel.computeFlatTransposed(whole.subspan(seam), audio[seam - 1], PaddingMode::prePadded);
    // 1600 / 160 = 10 frames of the whole signal come before the seam.
    const int64_t seamFrame = static_cast<int64_t>(seam) / 160;
    ASSERT_EQ(continued.melLength, expected.melLength - seamFrame);
    for (int64_t t = 0; t < continued.melLength; ++t) {
        for (int m = 0; m < 128; ++m) {
            // Equal up to the matrix library's summation order, which may differ by block position.
            ASSERT_NEAR(continued.mel[static_cast<size_t>(t * 128 + m)],
                        expected.mel[static_cast<size_t>((t + seamFrame) * 128 + m)], 1e-5F) << t << " " << m;
        }
    }
}

// With centre padding the first sample sits mid-window, so its pre-emphasis against the previous
// chunk's last sample shows in the first frame (the reference test below checks the value itself).
TEST(AudioMelSpectrogramTest, firstFrameDependsOnThePrecedingSample) {
    AudioMelSpectrogram mel;
    const std::vector<float> audio = noise(800, 7);
    // Only the previous-sample argument differs between the two runs.
    const auto continued = mel.computeFlatTransposed(audio, 0.4F);
    const auto restarted = mel.computeFlatTransposed(audio, 0.0F);
    float largestDifference = 0.0F;
    for (int m = 0; m < 128; ++m) {
        largestDifference = std::max(largestDifference, std::fabs(restarted.mel[static_cast<size_t>(m)] -
                                                                  continued.mel[static_cast<size_t>(m)]));
    }
    EXPECT_GT(largestDifference, 1e-3F);
    // Frames whose window starts past the first sample do not see it.
    EXPECT_EQ(std::vector<float>(restarted.mel.begin() + 2 * 128, restarted.mel.end()),
              std::vector<float>(continued.mel.begin() + 2 * 128, continued.mel.end()));
}

// The whole chain — centre padding, pre-emphasis, Hann window, unscaled DFT, Slaney filterbank,
// log — against a plain double-precision reference, for an even and an odd transform length.
struct ReferenceCase {
    const char* name;
    AudioMelSpectrogramConfig config;
};

class MelReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(MelReferenceTest, matchesNaiveDft) {
    const AudioMelSpectrogramConfig& config = GetParam().config;
    AudioMelSpectrogram mel(config);
    const std::vector<float> audio = noise(1000, 6);
    const float last = 0.25F;
    const auto result = mel.computeFlatTransposed(audio, last);

    // Centre padding adds nFFT / 2 zeros at each end, and the first sample is pre-emphasised
    // against the given last sample.
    const int pad = config.nFFT / 2;
    std::vector<double> prepared(audio.size() + 2 * static_cast<size_t>(pad), 0.0);
    for (size_t j = 0; j < audio.size(); ++j) {
        const double previous = j == 0 ? last : audio[j - 1];
        prepared[static_cast<size_t>(pad) + j] = audio[j] - static_cast<double>(config.preemph) * previous;
    }
    const auto& window = mel.getHannWindow();
    const auto filterbank = mel.getFilterbank();
    // The window sits centred in the transform frame: (512 − 400) / 2 = 56 by default, (201 − 160)
    // / 2 = 20 for the odd case.
    const int offset = (config.nFFT - config.winLength) / 2;
    const int bins = config.nFFT / 2 + 1;
    for (int64_t t = 0; t < result.melLength; ++t) {
        std::vector<double> frame(static_cast<size_t>(config.nFFT), 0.0);
        for (int j = 0; j < config.winLength; ++j) {
            const size_t at = static_cast<size_t>(t * config.hopLength + offset + j);
            // Window positions past the padded end stay zero.
            if (at < prepared.size()) {
                frame[static_cast<size_t>(offset + j)] = prepared[at] * window[static_cast<size_t>(j)];
            }
        }
        std::vector<double> power(static_cast<size_t>(bins));
        for (int k = 0; k < bins; ++k) {
            std::complex<double> sum = 0.0;
            for (int n = 0; n < config.nFFT; ++n) {
                sum += frame[static_cast<size_t>(n)] *
                       std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) * n / config.nFFT);
            }
            power[static_cast<size_t>(k)] = std::norm(sum);
        }
        for (int m = 0; m < config.nMels; ++m) {
            double energy = 0.0;
            for (int k = 0; k < bins; ++k) {
                energy += filterbank[static_cast<size_t>(m)][static_cast<size_t>(k)] * power[static_cast<size_t>(k)];
            }
            // The floor is added to the energy before the log, so zero energy gives log(floor).
            const double expected = std::log(energy + static_cast<double>(config.logFloor));
            ASSERT_NEAR(result.mel[static_cast<size_t>(t * config.nMels + m)], expected, 2e-3) << t << " " << m;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, MelReferenceTest,
    ::testing::Values(ReferenceCase{"defaults", AudioMelSpectrogramConfig{}},
                      ReferenceCase{"oddTransform", AudioMelSpectrogramConfig{.sampleRate = 8000, .nMels = 20, .nFFT = 201,
                                                                              .hopLength = 80, .winLength = 160}}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidConfigCase {
    const char* name;
    AudioMelSpectrogramConfig config;
    const char* message;
};

class MelInvalidConfigTest : public ::testing::TestWithParam<InvalidConfigCase> {};

TEST_P(MelInvalidConfigTest, failsAtConstruction) {
    // Settings are validated when the object is made, and the message names the broken rule and
    // the value.
    EXPECT_THAT([] { AudioMelSpectrogram mel(GetParam().config); },
                ThrowsMessage<AudioMelSpectrogramError>(StrEq(GetParam().message)));
}

INSTANTIATE_TEST_SUITE_P(
    Configs, MelInvalidConfigTest,
    ::testing::Values(
        InvalidConfigCase{"zeroTransform", {.nFFT = 0, .winLength = 0},
                          "Invalid mel spectrogram settings: nFFT must be positive (got 0)"},
        InvalidConfigCase{"zeroHop", {.hopLength = 0}, "Invalid mel spectrogram settings: hopLength must be at least 1 (got 0)"},
        InvalidConfigCase{"windowLongerThanTransform", {.winLength = 600},
                          "Invalid mel spectrogram settings: winLength must be between 0 and nFFT 512 (got 600)"},
        InvalidConfigCase{"noBands", {.nMels = 0}, "Invalid mel spectrogram settings: nMels must be positive (got 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
