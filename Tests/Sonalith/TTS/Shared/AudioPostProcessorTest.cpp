/*
 * Tests four audio functions at 24 kHz: a high-shelf biquad (deEss and its shelfCoefficients), a
 * one-pole high-pass (removeRumble) and a one-pole low-pass (smoothHighFrequencies). It also tests
 * applyTtsPostProcessing, which chains them. The tests fix the shelf coefficients, how each filter
 * starts from its first sample, the array lengths below which a filter does nothing, and which
 * stages the chain runs.
 */
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonalith {
namespace {

using AudioPostProcessor::applyTtsPostProcessing;
using AudioPostProcessor::ShelfCoefficients;
using AudioPostProcessor::shelfCoefficients;
using AudioPostProcessor::deEss;
using AudioPostProcessor::removeRumble;
using AudioPostProcessor::smoothHighFrequencies;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

constexpr float sampleRateHz = 24000.0f;

// Summed in double so thousands of squared floats lose no precision.
double energy(const std::vector<float>& samples) {
    double sum = 0;
    for (float sample : samples) sum += double(sample) * sample;
    return sum;
}

// A tone near the top of the band, where the shelf acts.
std::vector<float> highTone(size_t count) {
    std::vector<float> samples(count);
    // 2.6 radians per sample is 2.6 / 2π × 24000 ≈ 9931 Hz, above the 6 kHz shelf corner and below
    // the 12 kHz Nyquist limit.
    for (size_t index = 0; index < count; ++index) samples[index] = std::sin(float(index) * 2.6f);
    return samples;
}

TEST(AudioPostProcessorTest, shelfCoefficientsAt24kHzAndMinus3Db) {
    // The expected coefficients for a 6 kHz corner and a −3 dB gain, matched to 1e-6; a1 and a2
    // are the feedback terms.
    const ShelfCoefficients shelf = shelfCoefficients(sampleRateHz, 6000.0f, -3.0f);
    EXPECT_NEAR(shelf.b0, 0.84139514, 1e-6);
    EXPECT_NEAR(shelf.b1, 0.085031606, 1e-6);
    EXPECT_NEAR(shelf.b2, 0.14581876, 1e-6);
    EXPECT_NEAR(shelf.a1, -0.10106043, 1e-6);
    EXPECT_NEAR(shelf.a2, 0.17330593, 1e-6);
}

TEST(AudioPostProcessorTest, zeroDecibelShelfIsTheIdentity) {
    const ShelfCoefficients shelf = shelfCoefficients(sampleRateHz, 6000.0f, 0.0f);
    // With b0 at 1 and each feedforward term equal to its feedback term, the transfer function is
    // exactly 1, so the tone must pass through unchanged.
    EXPECT_FLOAT_EQ(shelf.b0, 1.0f);
    EXPECT_FLOAT_EQ(shelf.b1, shelf.a1);
    EXPECT_FLOAT_EQ(shelf.b2, shelf.a2);

    const std::vector<float> original = highTone(64);
    std::vector<float> samples = original;
    deEss(samples, sampleRateHz, 6000.0f, 0.0f);
    EXPECT_THAT(samples, Pointwise(FloatNear(1e-5f), original));
}

TEST(AudioPostProcessorTest, shelfRunsInTransposedDirectFormTwoFromZeroState) {
    const ShelfCoefficients s = shelfCoefficients(sampleRateHz, 6000.0f, -3.0f);
    std::vector<float> impulse{1.0f, 0.0f, 0.0f, 0.0f};
    deEss(impulse, sampleRateHz, 6000.0f, -3.0f);
    // With zero initial state, an impulse gives y0 = b0, then y1 = b1 − a1·y0 and y2 = b2 − a2·y0
    // − a1·y1; the fourth output is not checked.
    const float y1 = s.b1 - s.a1 * s.b0;
    const float y2 = s.b2 - s.a2 * s.b0 - s.a1 * y1;
    EXPECT_THAT(impulse, ElementsAre(FloatNear(s.b0, 1e-7f), FloatNear(y1, 1e-7f), FloatNear(y2, 1e-7f), ::testing::_));
}

TEST(AudioPostProcessorTest, shelfSignDecidesCutOrBoost) {
    const std::vector<float> original = highTone(2400);
    std::vector<float> cut = original;
    std::vector<float> boosted = original;
    deEss(cut, sampleRateHz, 6000.0f, -6.0f);
    deEss(boosted, sampleRateHz, 6000.0f, 6.0f);
    // The sign of the gain alone decides direction: −6 dB must remove over a fifth of the tone's
    // energy, and +6 dB must add over a quarter.
    EXPECT_LT(energy(cut), 0.8 * energy(original));
    EXPECT_GT(energy(boosted), 1.25 * energy(original));
}

TEST(AudioPostProcessorTest, rumbleFilterKeepsTheFirstSampleAndDecaysAStep) {
    // The expected outputs follow y[n] = a·(y[n−1] + x[n] − x[n−1]), with a = RC/(RC + dt). Sample
    // 0 is written back unchanged but counts as a zero previous output, so a rise of 1.0 gives a,
    // then a², then a³.
    const float rc = 1.0f / (80.0f * 6.283185f);
    const float a = rc / (1.0f / sampleRateHz + rc);
    std::vector<float> step{0.5f, 1.5f, 1.5f, 1.5f};
    removeRumble(step, sampleRateHz, 80.0f);
    EXPECT_THAT(step, ElementsAre(0.5f, FloatNear(a * 1.0f, 1e-6f), FloatNear(a * a, 1e-6f), FloatNear(a * a * a, 1e-6f)));

    std::vector<float> constant(5, 0.25f);
    removeRumble(constant, sampleRateHz, 80.0f);
    // A constant input has no change from sample to sample, so everything after the first sample
    // goes to zero.
    EXPECT_THAT(constant, ElementsAre(0.25f, 0.0f, 0.0f, 0.0f, 0.0f));
}

TEST(AudioPostProcessorTest, smoothingStartsFromTheFirstSample) {
    const float rc = 1.0f / (10000.0f * 6.283185f);
    const float dt = 1.0f / sampleRateHz;
    const float a = dt / (dt + rc);
    std::vector<float> step{0.0f, 1.0f, 1.0f};
    smoothHighFrequencies(step, sampleRateHz, 10000.0f);
    // The low-pass starts from sample 0 and moves a fraction a of the gap each step, y[n] = y[n−1]
    // + a·(x[n] − y[n−1]). Stepping from 0 to 1 gives a, then 1 − (1 − a)².
    EXPECT_THAT(step, ElementsAre(0.0f, FloatNear(a, 1e-6f), FloatNear(1 - (1 - a) * (1 - a), 1e-6f)));

    std::vector<float> constant(6, -0.75f);
    smoothHighFrequencies(constant, sampleRateHz, 10000.0f);
    EXPECT_THAT(constant, Pointwise(FloatNear(1e-6f), std::vector<float>(6, -0.75f)));
}

// Empty and one-sample arrays pass through the chain and every filter unchanged. Two samples still
// leave deEss inert, while both one-pole filters already change them.
TEST(AudioPostProcessorTest, shortArraysAreLeftAloneWhereTheFilterNeedsMore) {
    for (size_t length : {0u, 1u}) {
        std::vector<float> samples(length, 0.5f);
        applyTtsPostProcessing(samples, sampleRateHz, -3.0f, true);
        removeRumble(samples, sampleRateHz, 80.0f);
        smoothHighFrequencies(samples, sampleRateHz, 10000.0f);
        deEss(samples, sampleRateHz, 6000.0f, -3.0f);
        EXPECT_EQ(samples, std::vector<float>(length, 0.5f));
    }
    const std::vector<float> pair{0.5f, -0.5f};
    std::vector<float> shelved = pair;
    deEss(shelved, sampleRateHz, 6000.0f, -3.0f);
    EXPECT_EQ(shelved, pair);
    std::vector<float> rumbled = pair;
    removeRumble(rumbled, sampleRateHz, 80.0f);
    EXPECT_NE(rumbled, pair);
    std::vector<float> smoothed = pair;
    smoothHighFrequencies(smoothed, sampleRateHz, 10000.0f);
    EXPECT_NE(smoothed, pair);

    // Two samples: the chain's shelf step is skipped, so -3 dB gives the rumble filter alone.
    std::vector<float> chained = pair;
    applyTtsPostProcessing(chained, sampleRateHz, -3.0f, false);
    EXPECT_EQ(chained, rumbled);
}

// The test compares exact float equality against removeRumble, then deEss at 6 kHz, then
// smoothing. This requires the chain to run those operations in that order with those settings. An
// amount of zero or above skips the shelf, and the final flag adds the smoothing.
TEST(AudioPostProcessorTest, chainAppliesTheShelfOnlyForANegativeAmount) {
    const std::vector<float> original = highTone(480);
    std::vector<float> rumbleOnly = original;
    removeRumble(rumbleOnly, sampleRateHz, 80.0f);
    std::vector<float> withShelf = rumbleOnly;
    deEss(withShelf, sampleRateHz, 6000.0f, -3.0f);
    std::vector<float> withSmoothing = withShelf;
    smoothHighFrequencies(withSmoothing, sampleRateHz, 10000.0f);

    for (float amount : {0.0f, 3.0f}) {
        std::vector<float> samples = original;
        applyTtsPostProcessing(samples, sampleRateHz, amount, false);
        EXPECT_EQ(samples, rumbleOnly) << amount;
    }
    std::vector<float> shelved = original;
    applyTtsPostProcessing(shelved, sampleRateHz, -3.0f, false);
    EXPECT_EQ(shelved, withShelf);
    std::vector<float> smoothed = original;
    applyTtsPostProcessing(smoothed, sampleRateHz, -3.0f, true);
    EXPECT_EQ(smoothed, withSmoothing);
}

}  // namespace
}  // namespace sonalith
