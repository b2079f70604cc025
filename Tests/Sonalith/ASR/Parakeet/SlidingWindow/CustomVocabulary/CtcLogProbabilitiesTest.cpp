/*
 * Tests the CTC log-probability helpers: temperature-scaled log-softmax, conversion of model
 * output arrays into a frame-by-token matrix with a blank bias, trimming frames to the real audio
 * length, and joining overlapping chunks by averaging probabilities. The conversion tests cover
 * two layouts and two element types. The fixtures write one 2-frame, 3-entry logit grid in both
 * layouts, so results from different inputs can be compared for exact equality.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcLogProbabilities.hpp"

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

namespace P = CtcLogProbabilities;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
// Log-probability of an impossible event, used to check that averaging two zero probabilities
// stays at minus infinity instead of turning into NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Exponentiates each log-probability and adds them, so a properly normalised row sums to 1 within
// rounding.
float probabilitySum(const std::vector<float>& row) {
    float sum = 0.0f;
    for (float value : row) sum += std::exp(value);
    return sum;
}

TEST(CtcLogProbabilitiesTest, logSoftmaxWithTemperature) {
    const std::vector<float> logits{1.0f, 2.0f, 4.0f};
    const std::vector<float> plain = P::logSoftmax(logits, 1.0f);
    EXPECT_NEAR(probabilitySum(plain), 1.0f, 1e-6f);
    // Log-softmax keeps logit differences: 4 minus 2 gives 2 between the last two entries.
    EXPECT_FLOAT_EQ(plain[2] - plain[1], 2.0f);
    const std::vector<float> halved = P::logSoftmax(logits, 2.0f);
    EXPECT_FLOAT_EQ(halved[2] - halved[1], 1.0f);  // every logit divided by 2 first
    EXPECT_TRUE(P::logSoftmax({}, 1.0f).empty());
    // Two equal logits of 1000 must each get log(1/2); exp(1000) overflows a float, so
    // exponentiating and dividing directly would not give this finite result.
    EXPECT_FLOAT_EQ(P::logSoftmax(std::vector<float>{1000.0f, 1000.0f}, 1.0f)[0], -std::log(2.0f));
}

// Logits of 2 frames x 3 entries written as [1, T, V] and as [1, V, 1, T].
ml::MultiArray framesFirst(ml::MultiArrayDataType type) {
    // Shape {1, 2, 3} is one batch, 2 frames and 3 entries per frame; frame 0 is 0, 1, 2 and frame
    // 1 is 3, 0.5, -1.
    ml::MultiArray array({1, 2, 3}, type);
    const float values[2][3] = {{0.0f, 1.0f, 2.0f}, {3.0f, 0.5f, -1.0f}};
    for (int64_t t = 0; t < 2; ++t) {
        for (int64_t v = 0; v < 3; ++v) array.setValue(std::vector<int64_t>{0, t, v}, values[t][v]);
    }
    return array;
}

ml::MultiArray tokensFirst() {
    const ml::MultiArray source = framesFirst(ml::MultiArrayDataType::Float32);
    // Strides {96, 32, 32, 1} place entry v of frame t at offset 32·v + t, so each token row uses
    // 2 of its 32 elements and a reader assuming packed storage would read padding.
    ml::MultiArray array({1, 3, 1, 2}, ml::MultiArrayDataType::Float32, {3 * 32, 32, 32, 1});  // padded rows
    for (int64_t t = 0; t < 2; ++t) {
        for (int64_t v = 0; v < 3; ++v) {
            array.setValue(std::vector<int64_t>{0, v, 0, t}, source.value(std::vector<int64_t>{0, t, v}));
        }
    }
    return array;
}

TEST(CtcLogProbabilitiesTest, bothLayoutsAndElementTypesGiveOneMatrix) {
    // The later tests read the last two arguments as the amount subtracted from the blank column
    // and the blank column index; here no bias is applied and column 2 is the blank.
    const LogProbMatrix expected = P::makeLogProbs(framesFirst(ml::MultiArrayDataType::Float32), 1.0f, 0.0f, 2);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_NEAR(probabilitySum(expected[1]), 1.0f, 1e-6f);
    // The token-first copy with padded strides must give exactly the same matrix, not merely a
    // close one.
    EXPECT_EQ(P::makeLogProbs(tokensFirst(), 1.0f, 0.0f, 2), expected);
    const LogProbMatrix half = P::makeLogProbs(framesFirst(ml::MultiArrayDataType::Float16), 1.0f, 0.0f, 2);
    for (size_t t = 0; t < 2; ++t) {
        // The values 0, 1, 2, 3, 0.5 and -1 are exact in half precision, which is why the 16-bit
        // array can be held to a 1e-6 tolerance.
        for (size_t v = 0; v < 3; ++v) EXPECT_NEAR(half[t][v], expected[t][v], 1e-6f);
    }
}

TEST(CtcLogProbabilitiesTest, blankBiasLowersOnlyTheBlankAfterNormalisation) {
    const LogProbMatrix plain = P::makeLogProbs(framesFirst(ml::MultiArrayDataType::Float32), 1.0f, 0.0f, 2);
    const LogProbMatrix biased = P::makeLogProbs(framesFirst(ml::MultiArrayDataType::Float32), 1.0f, 2.0f, 2);
    // Subtracting 2 after normalisation leaves the row no longer summing to 1, while the other
    // entries stay bit-identical, as the exact comparison on the next line checks.
    EXPECT_FLOAT_EQ(biased[0][2], plain[0][2] - 2.0f);
    EXPECT_EQ(biased[0][0], plain[0][0]);
    // With only 3 columns a blank index of 7 selects nothing, so the bias is ignored and the plain
    // matrix results.
    EXPECT_EQ(P::makeLogProbs(framesFirst(ml::MultiArrayDataType::Float32), 1.0f, 2.0f, 7), plain);  // blank outside
    // The keyword spotter's row-wise path must agree with the array path: the row 0, 1, 2 is frame
    // 0 of the fixture, and an empty row passes through as empty.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax({{0.0f, 1.0f, 2.0f}, {}}, 2, 1.0f, 2.0f),
              (LogProbMatrix{biased[0], {}}));
}

TEST(CtcLogProbabilitiesTest, unexpectedRanksAndEmptyOutputs) {
    // Only ranks 3 and 4 are accepted; the error text lists every dimension of the rejected shape.
    EXPECT_THAT([] { P::makeLogProbs(ml::MultiArray({1, 2, 3, 4, 5}, ml::MultiArrayDataType::Float32), 1, 0, 0); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Unexpected CTC output rank: [1, 2, 3, 4, 5]")));
    EXPECT_THAT([] { P::makeLogProbs(ml::MultiArray({6, 4}, ml::MultiArrayDataType::Float32), 1, 0, 0); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Unexpected CTC output rank: [6, 4]")));
    // A zero in the second dimension gives an empty matrix in both ranks instead of an error.
    EXPECT_TRUE(P::makeLogProbs(ml::MultiArray({1, 0, 5}, ml::MultiArrayDataType::Float32), 1, 0, 0).empty());
    EXPECT_TRUE(P::makeLogProbs(ml::MultiArray({1, 0, 1, 5}, ml::MultiArrayDataType::Float32), 1, 0, 0).empty());
}

TEST(CtcLogProbabilitiesTest, trimmingKeepsTheFramesOfTheRealSamples) {
    const LogProbMatrix frames(188, std::vector<float>{0.0f});
    // 240000 samples over 188 frames is about 1276.6 samples per frame; 16000 / 1276.6 ≈ 12.53,
    // which rounds up to 13.
    EXPECT_EQ(P::trimLogProbs(frames, 16000, 240000).size(), 13u);  // ceil(16000 / (240000 / 188))
    EXPECT_EQ(P::trimLogProbs(frames, 240000, 240000).size(), 188u);
    // 32001 / 1276.6 ≈ 25.07, which rounds up to 26, so a partial frame is kept.
    EXPECT_EQ(P::trimLogProbs(frames, 32001, 240000).size(), 26u);
    EXPECT_EQ(P::trimLogProbs(frames, 0, 240000).size(), 1u);  // at least one frame
    EXPECT_TRUE(P::trimLogProbs({}, 100, 240000).empty());
}

TEST(CtcLogProbabilitiesTest, overlapAveragingIsTheMeanOfProbabilities) {
    // Averaging happens in probability space: (0.2 + 0.4) / 2 = 0.3, returned as its logarithm.
    EXPECT_NEAR(P::averagedLogProb(std::log(0.2f), std::log(0.4f)), std::log(0.3f), 1e-6f);
    EXPECT_EQ(P::averagedLogProb(-kInf, -kInf), -kInf);
    // An impossible side counts as probability 0, so 0.5 halves to 0.25.
    EXPECT_NEAR(P::averagedLogProb(-kInf, std::log(0.5f)), std::log(0.25f), 1e-6f);
}

TEST(CtcLogProbabilitiesTest, chunksJoinOverTheirOverlap) {
    const float a = std::log(0.2f);
    const float b = std::log(0.4f);
    const LogProbMatrix first{{a}, {a}, {a, a}};
    const LogProbMatrix second{{b, b}, {b}, {b}};
    // The empty middle chunk adds no rows and does not take up the overlap; first and second share
    // 2 rows, giving 3 + 3 - 2 = 4.
    const LogProbMatrix joined = P::joinChunks({first, {}, second}, 2);
    ASSERT_EQ(joined.size(), 4u);
    EXPECT_EQ(joined[0], first[0]);
    ASSERT_EQ(joined[1].size(), 1u);  // the shorter row's width
    // first[1] is log 0.2 and second[0] starts with log 0.4, so the shared row holds log 0.3.
    EXPECT_NEAR(joined[1][0], std::log(0.3f), 1e-6f);
    // first[2] has two entries and second[1] one, so this overlapped row is also cut to one entry.
    EXPECT_EQ(joined[2].size(), 1u);
    EXPECT_EQ(joined[3], second[2]);
    // With no overlap the chunks are simply stacked: 3 + 3 rows.
    EXPECT_EQ(P::joinChunks({first, second}, 0).size(), 6u);
    EXPECT_EQ(P::joinChunks({first, LogProbMatrix{{b}}}, 5).size(), 3u);  // a short chunk only averages
}

}  // namespace
}  // namespace sonalith
