/*
 * Tests for choosing the encoder frame bucket and for continuous integrate-and-fire, which turns
 * per-row weights into one weighted-sum embedding each time the accumulated weight reaches 1. The
 * cases also cover leftover weight at the end, weights beyond the rows, and empty inputs.
 */
#include "Sonalith/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using Rows = std::vector<std::vector<float>>;

TEST(ParaformerConfigTest, picksTheSmallestBucketThatHoldsTheFrames) {
    // The result is the smallest bucket at or above the frame count, so 129 moves up to 256, and
    // counts past the largest bucket are capped at 1800.
    for (auto [frames, bucket] : std::vector<std::pair<int64_t, int>>{{0, 128}, {128, 128}, {129, 256}, {1800, 1800}, {5000, 1800}}) {
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
    }
}

TEST(ParaformerCifTest, firesOneEmbeddingPerToken) {
    const Rows rows{{1.0f, 2.0f}, {3.0f, 5.0f}};
    struct Case { const char* name; std::vector<float> alphas; Rows fired; };
    for (const Case& test : {
             // With 0.5 then 0.6, the sum crosses 1 in row two, which contributes only 0.5 to the
             // fired embedding. The leftover 0.1 does not fire at the end.
             Case{"fireInsideThenTailTooLow", {0.5f, 0.6f}, {{0.5f * 1 + 0.5f * 3, 0.5f * 2 + 0.5f * 5}}},
             Case{"tailFiresUnscaled", {0.3f, 0.3f}, {{0.3f * 1 + 0.3f * 3, 0.3f * 2 + 0.3f * 5}}},
             Case{"tailShort", {0.3f, 0.2f}, {}},
             Case{"exactlyOneFires", {0.5f, 0.5f}, {{2.0f, 3.5f}}},
             Case{"extraWeightsIgnored", {0.5f, 0.5f, 0.9f}, {{2.0f, 3.5f}}},
         }) {
        const Rows fired = ParaformerCif::integrateAndFire(rows, test.alphas);
        ASSERT_EQ(fired.size(), test.fired.size()) << test.name;
        for (size_t i = 0; i < fired.size(); ++i) {
            for (size_t d = 0; d < 2; ++d) EXPECT_FLOAT_EQ(fired[i][d], test.fired[i][d]) << test.name;
        }
    }
}

TEST(ParaformerCifTest, heavyWeightFiresOncePerRowAndAgainAtTheTail) {
    const Rows fired = ParaformerCif::integrateAndFire({{2.0f}}, {2.5f});
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_FLOAT_EQ(fired[0][0], 2.0f);  // the used part, 1.0 x row
    EXPECT_FLOAT_EQ(fired[1][0], 3.0f);  // the remainder 1.5 x row, fired by the tail unscaled
}

TEST(ParaformerCifTest, emptyAndZeroWidthRows) {
    EXPECT_TRUE(ParaformerCif::integrateAndFire({}, {}).empty());
    // Zero-width rows still fire an empty embedding: 0.6+0.6 fires once, and the leftover 0.2 does
    // not fire.
    const Rows fired = ParaformerCif::integrateAndFire({{}, {}}, {0.6f, 0.6f});
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_TRUE(fired[0].empty());
}

}  // namespace
}  // namespace sonalith
