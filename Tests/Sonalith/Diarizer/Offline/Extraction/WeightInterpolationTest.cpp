/*
 * Checks the coefficients that linearly resample a vector of one length onto another. Each output
 * index reads the input at the centre of its own cell, mapped back onto the input: for 4 to 8 that
 * is (i + 0.5) · 4 / 8 − 0.5. That position is split between a lower and an upper neighbour with
 * weights that add to one, and positions outside the input are clamped to its ends. Interpolation
 * is then a weighted sum of the two neighbours.
 */
#include "Sonalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;

TEST(WeightInterpolation, fourToEightSamplesTheOutputCentres) {
    // Positions −0.25 (clamped to 0), 0.25, 0.75, …, 3.25 (clamped to 3).
    const WeightInterpolation::InterpolationCoefficients c(4, 8);
    EXPECT_THAT(c.lowerIndices, ElementsAre(0, 0, 0, 1, 1, 2, 2, 3));
    EXPECT_THAT(c.upperIndices, ElementsAre(1, 1, 1, 2, 2, 3, 3, 3));
    EXPECT_THAT(c.upperWeights, ElementsAre(0.0F, 0.25F, 0.75F, 0.25F, 0.75F, 0.25F, 0.75F, 0.0F));
    EXPECT_THAT(c.lowerWeights, ElementsAre(1.0F, 0.75F, 0.25F, 0.75F, 0.25F, 0.75F, 0.25F, 1.0F));
    EXPECT_EQ(c.maxIndex, 3);
    EXPECT_EQ(c.outputLength, 8);
    // Output 1 is 0.75 · 0 + 0.25 · 4 = 1. The last output clamps to index 3 with full lower
    // weight, giving 12.
    EXPECT_THAT(c.interpolate(std::vector<float>{0, 4, 8, 12}),
                ElementsAre(FloatEq(0), FloatEq(1), FloatEq(3), FloatEq(5), FloatEq(7), FloatEq(9), FloatEq(11), FloatEq(12)));
}

TEST(WeightInterpolation, equalLengthsReproduceTheInputAndShortInputsFail) {
    const std::vector<float> x{0.5F, -1.0F, 3.25F, 7.0F, 0.0F};
    EXPECT_THAT(WeightInterpolation::InterpolationCoefficients(5, 5).interpolate(x), ElementsAreArray(x));
    // A single input spread over three outputs repeats its only value.
    EXPECT_THAT(WeightInterpolation::InterpolationCoefficients(1, 3).interpolate(std::vector<float>{2.0F}), ElementsAre(2.0F, 2.0F, 2.0F));
    EXPECT_TRUE(WeightInterpolation::InterpolationCoefficients(4, 8).interpolate({}).empty());
    // A non-empty input whose length differs from the declared one throws, while the empty input
    // on the line above returns an empty result.
    EXPECT_THROW((void)WeightInterpolation::InterpolationCoefficients(4, 8).interpolate(std::vector<float>{1, 2, 3}),
                 OfflineDiarizationError);
}

}  // namespace
}  // namespace sonalith
