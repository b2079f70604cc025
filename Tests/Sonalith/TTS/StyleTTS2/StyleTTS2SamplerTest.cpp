/*
 * Checks the two deterministic pieces of the diffusion sampler. One is the Karras noise-level
 * schedule, which must fall from the largest sigma to the smallest and end with an appended zero.
 * The other is the seeded Gaussian noise source, whose values, seed handling and state stepping
 * must be reproducible.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <gmock/gmock.h>

namespace sonalith {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::FloatNear;

TEST(StyleTTS2DiffusionScheduleTest, karrasLevelsFallFromTheLargestToZero) {
    using namespace StyleTTS2Constants;
    // diffusionSteps levels run from sigmaMax 3.0 down to sigmaMin 0.0001, spaced evenly in
    // sigma^(1/rho), and a final 0 is appended, giving six values here.
    EXPECT_THAT(StyleTTS2DiffusionSchedule::karrasSigmas(diffusionSteps, sigmaMin, sigmaMax, rhoSchedule),
                ElementsAre(DoubleNear(3.0, 1e-12), DoubleNear(0.55791, 1e-5), DoubleNear(0.070362, 1e-6),
                            DoubleNear(0.0047578, 1e-7), DoubleNear(0.0001, 1e-12), 0.0));
    // With two steps, only the two end levels and the trailing zero remain.
    EXPECT_THAT(StyleTTS2DiffusionSchedule::karrasSigmas(2, sigmaMin, sigmaMax, rhoSchedule),
                ElementsAre(DoubleNear(3.0, 1e-12), DoubleNear(0.0001, 1e-12), 0.0));
}

TEST(StyleTTS2NoiseSourceTest, seededValuesAreReproducible) {
    // The pinned values catch any change to the generator or to the Gaussian transform.
    StyleTTS2NoiseSource one(1);
    EXPECT_THAT(one.nextGaussianArray(3),
                ElementsAre(FloatNear(-0.0282497f, 1e-6f), FloatNear(-0.2279195f, 1e-6f), FloatNear(0.1030909f, 1e-6f)));
    StyleTTS2NoiseSource zero(0);
    // The zero seed and this constant seed must give identical streams, value for value and array
    // for array.
    StyleTTS2NoiseSource named(0xDEADBEEFCAFEBABEull);
    const float first = zero.nextGaussian();
    EXPECT_NEAR(first, -0.5383828f, 1e-6f);
    EXPECT_EQ(first, named.nextGaussian());
    EXPECT_EQ(zero.nextGaussianArray(5), named.nextGaussianArray(5));
}

TEST(StyleTTS2NoiseSourceTest, anEmptyDrawLeavesTheStateAlone) {
    StyleTTS2NoiseSource source(42);
    // state is a public counter, so the test can read it before and after a draw.
    const uint64_t before = source.state;
    EXPECT_TRUE(source.nextGaussianArray(0).empty());
    EXPECT_EQ(source.state, before);
    source.nextGaussian();
    // Each Gaussian value consumes two raw draws, and each draw steps the state by
    // 0x9E3779B97F4A7C15, so one value adds twice that constant.
    EXPECT_EQ(source.state, before + 2 * 0x9E3779B97F4A7C15ull);  // two draws per value
}

}  // namespace
}  // namespace sonalith
