/*
 * Tests the latent sampler, which turns per-item durations into a noisy latent tensor and a mask,
 * plus the MultiArray helpers that move floats in and out of ml::MultiArray. The sizes follow from
 * the config: one frame covers base chunk size × compress factor samples, channels are latent dim
 * × compress factor, and the length is the longest item's frame count. Noise comes from an
 * injected UniformSource, so a fixed sequence makes every value exact.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::FloatEq;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace Sampler = Supertonic3LatentSampler;

// A source that hands out the given values in turn.
Sampler::UniformSource sequence(std::vector<float> values) {
    // The counter sits in a shared_ptr, so every copy of the returned function advances the same
    // position; the index wraps modulo the list size, so {0.5f} yields 0.5 forever.
    auto position = std::make_shared<size_t>(0);
    return [values = std::move(values), position] { return values[(*position)++ % values.size()]; };
}

TEST(Supertonic3LatentSamplerTest, framesAreTheCeilingOfTheSamplesOverTheChunk) {
    // 0.05 s: 2,205 samples, one frame of 3,072; 0.1 s: 4,410 samples, two frames.
    const auto latent = Sampler::sampleNoisyLatent({0.05f, 0.1f}, 44100, 512, 6, 24, sequence({0.5f}));
    // A frame is 512*6 = 3072 samples. 0.05 s × 44100 = 2205 samples fits in 1 frame, while 4410
    // samples need 2. Channels are 24*6 = 144.
    EXPECT_EQ(latent.batch, 2);
    EXPECT_EQ(latent.channels, 144);
    EXPECT_EQ(latent.length, 2);
    // The mask is batch by length in row-major order: item 0 covers frame 0 only, and item 1
    // covers both frames.
    EXPECT_THAT(latent.latentMask, ElementsAre(1, 0, 1, 1));
    // The shorter item's second frame is silent in every channel.
    for (int64_t c = 0; c < 144; ++c) {
        // The layout is [batch][channel][frame], so c*2+1 is item 0's frame 1, and adding 288 =
        // 144*2 moves to item 1. Padding frames are zeroed, while real frames hold noise.
        ASSERT_EQ(latent.noisyLatent[static_cast<size_t>(c * 2 + 1)], 0.0f);
        ASSERT_NE(latent.noisyLatent[static_cast<size_t>(288 + c * 2 + 1)], 0.0f);
    }
}

TEST(Supertonic3LatentSamplerTest, eachValueTakesTwoDrawsOfBoxMuller) {
    // u1 = e^-2 gives sqrt(4) = 2; u2 = 0.5 turns it to cos(pi) = -1; u1 = 0 is floored at 1e-4.
    const auto latent = Sampler::sampleNoisyLatent({0.01f}, 100, 1, 1, 2, sequence({std::exp(-2.0f), 0.0f, 0.0f, 0.5f}));
    ASSERT_EQ(latent.noisyLatent.size(), 2u);
    EXPECT_FLOAT_EQ(latent.noisyLatent[0], 2.0f);
    EXPECT_NEAR(latent.noisyLatent[1], -4.291932f, 1e-5f);
}

TEST(Supertonic3LatentSamplerTest, noDurationsGiveAnEmptyLatent) {
    // An empty batch gives length 0 and no values rather than an error.
    const auto latent = Sampler::sampleNoisyLatent({}, 44100, 512, 6, 24, sequence({0.5f}));
    EXPECT_EQ(latent.length, 0);
    EXPECT_TRUE(latent.noisyLatent.empty());
}

TEST(Supertonic3LatentSamplerTest, unusableSizesAreRefused) {
    // All four sizes are echoed in argument order, even though only the chunk size is zero.
    EXPECT_THAT([] { Sampler::sampleNoisyLatent({1.0f}, 44100, 0, 6, 24, sequence({0.5f})); },
                ThrowsMessage<Supertonic3Error>(
                    StrEq("Supertonic3 invalid latent configuration: every size must be at least 1 (got 44100, 0, 6, 24)")));
}

TEST(Supertonic3LatentSamplerTest, theLengthIsTheLongestItemsFramesWithoutMakingTheLatent) {
    // latentLength does the same frame arithmetic without drawing any noise, and its message
    // echoes only the three sizes it takes.
    EXPECT_EQ(Sampler::latentLength({0.05f, 0.1f}, 44100, 512, 6), 2);
    EXPECT_EQ(Sampler::latentLength({}, 44100, 512, 6), 0);
    EXPECT_THAT([] { Sampler::latentLength({1.0f}, 44100, 0, 6); },
                ThrowsMessage<Supertonic3Error>(
                    StrEq("Supertonic3 invalid latent configuration: every size must be at least 1 (got 44100, 0, 6)")));
}

TEST(Supertonic3LatentSamplerTest, theSystemSourceIsUniformInTheUnitInterval) {
    const Sampler::UniformSource source = Sampler::systemUniformSource();
    double sum = 0.0;
    for (int i = 0; i < 4096; ++i) {
        const float u = source();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        sum += u;
    }
    // For 4096 uniform draws the mean's standard error is about 0.0045, so a tolerance of 0.05
    // leaves a wide margin against failing by chance.
    EXPECT_NEAR(sum / 4096.0, 0.5, 0.05);
}

TEST(Supertonic3LatentSamplerTest, maskRows) {
    // Each length becomes one row of width 3 with that many leading ones; 9 exceeds the width and
    // fills its whole row.
    EXPECT_THAT(Sampler::mask({0, 2, 9}, 3), ElementsAre(0, 0, 0, 1, 1, 0, 1, 1, 1));
}

TEST(Supertonic3MultiArrayTest, valuesGoInAndComeOutInOrder) {
    // makeFloat32 keeps the values in row-major order under the given shape, and extractFloats
    // reads them back in that order.
    const ml::MultiArray array = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
    EXPECT_EQ(array.shape(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_THAT(Supertonic3MultiArray::extractFloats(array), ElementsAre(1, 2, 3, 4, 5, 6));
    // The value count must equal the product of the shape, so 2 values for shape [3] are refused.
    EXPECT_THAT([] { Supertonic3MultiArray::makeInt32({1, 2}, {3}); },
                ThrowsMessage<Supertonic3Error>(
                    StrEq("Supertonic3 makeInt32 tensor shape mismatch: expected 3 (shape [3]), got 2")));
}

TEST(Supertonic3MultiArrayTest, otherElementTypesAndStridesAreRead) {
    ml::MultiArray half({2}, ml::MultiArrayDataType::Float16);
    // 0.5 and -2.0 are exactly representable in half precision, so exact matching after conversion
    // holds.
    half.setValue(0, 0.5);
    half.setValue(1, -2.0);
    EXPECT_THAT(Supertonic3MultiArray::extractFloats(half), ElementsAre(0.5f, -2.0f));
    std::vector<int32_t> storage{1, 99, 2, 99};
    // A stride of 2 over four stored ints puts element 1 at storage[2], so extractFloats follows
    // the stride and skips the 99 fillers.
    const ml::MultiArray strided = ml::MultiArray::wrap(storage.data(), {2}, ml::MultiArrayDataType::Int32, {2});
    EXPECT_THAT(Supertonic3MultiArray::extractFloats(strided), ElementsAre(1.0f, 2.0f));
}

}  // namespace
}  // namespace sonalith
