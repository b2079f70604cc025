/*
 * Tests the StyleTTS2GlueOps numeric helpers used between model stages: rounding durations from
 * logits, building an alignment matrix and the aligned product, transposing, the hifigan shift and
 * the style blend. It also checks that counts which do not fit throw StyleTTS2Error with exact
 * messages, and that StyleTTS2MultiArray reads values across element types and strides.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace Glue = StyleTTS2GlueOps;

// Far enough from zero that the sigmoid is 0 or 1 to float precision, which keeps the sums below
// exact.
const float kLow = -100.0f;  // sigmoid 0
const float kHigh = 100.0f;  // sigmoid 1

TEST(StyleTTS2GlueOpsTest, durationsRoundSigmoidSumsHalfAwayFromZeroAndAtLeastOne) {
    // Sigmoid sums per token: 0.2, 1.5, 2.5, 3.49.
    const std::vector<float> logits{std::log(0.25f), kLow, kLow, kLow, kLow,
                                    0, 0, 0, kLow, kLow,
                                    0, 0, 0, 0, 0,
                                    kHigh, kHigh, kHigh, std::log(0.49f / 0.51f), kLow};
    // Shape [1, 4, 5] is four tokens of five logits. The sum 0.2 rounds to 0 and is raised to the
    // floor of 1, 1.5 becomes 2, 2.5 becomes 3 (away from zero, where round-half-to-even would
    // give 2), and 3.49 stays 3.
    EXPECT_THAT(Glue::roundDurations(StyleTTS2MultiArray::makeFloat32(logits, {1, 4, 5})), ElementsAre(1, 2, 3, 3));
}

TEST(StyleTTS2GlueOpsTest, durationsHonourStridesAndElementType) {
    // [1, 2, 2] in Float16 with every row padded to 3 elements.
    ml::MultiArray logits({1, 2, 2}, ml::MultiArrayDataType::Float16, {6, 3, 1});
    for (int64_t t = 0; t < 2; ++t) {
        for (int64_t k = 0; k < 2; ++k) logits.setValue(std::vector<int64_t>{0, t, k}, t == 0 ? 0.0 : 100.0);
    }
    // Token 0 has two logits of 0, a sigmoid sum of 1.0; token 1 has two of 100, a sum of 2.0. A
    // reader that ignored the strides would take the unused third slot of each row.
    EXPECT_THAT(Glue::roundDurations(logits), ElementsAre(1, 2));
    // Zero tokens give an empty duration list rather than an error.
    EXPECT_TRUE(Glue::roundDurations(StyleTTS2MultiArray::makeFloat32({}, {1, 0, 5})).empty());
}

// Rank-2 logits are refused, and the message reports the shape actually received.
TEST(StyleTTS2GlueOpsTest, logitsOfTheWrongRankAreRefused) {
    EXPECT_THAT([] { Glue::roundDurations(StyleTTS2MultiArray::makeFloat32({0, 0, 0, 0}, {1, 4})); },
                ThrowsMessage<StyleTTS2Error>(
                    StrEq("StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 4]")));
}

// The matrix is tokens by frames, row-major, with ones over each token's run of frames: durations
// {2, 1, 3} cover frames 0-1, 2 and 3-5 of 6. A zero duration leaves an all-zero row, so {1, 0, 1}
// gives rows 1 0, 0 0, 0 1.
TEST(StyleTTS2GlueOpsTest, alignmentSpreadsEachTokenOverItsFrames) {
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix({2, 1, 3});
    EXPECT_EQ(alignment.totalFrames, 6);
    EXPECT_THAT(alignment.matrix, ElementsAre(1, 1, 0, 0, 0, 0,  //
                                              0, 0, 1, 0, 0, 0,  //
                                              0, 0, 0, 1, 1, 1));
    EXPECT_THAT(Glue::buildAlignmentMatrix({1, 0, 1}).matrix, ElementsAre(1, 0, 0, 0, 0, 1));
    EXPECT_EQ(Glue::buildAlignmentMatrix({}).totalFrames, 0);
}

TEST(StyleTTS2GlueOpsTest, theAlignedProductCopiesEachTokensColumnToItsFrames) {
    const Glue::Alignment alignment = Glue::buildAlignmentMatrix({2, 1, 3});
    // Two channels over three tokens.
    const std::vector<float> features{1, 2, 3, -1, -2, -3};
    // Features are 2 channels by 3 tokens, row-major; multiplying by the 3 by 6 alignment repeats
    // each token's value over its frames, so channel 0's [1, 2, 3] becomes [1, 1, 2, 3, 3, 3].
    EXPECT_THAT(Glue::matmulAligned(features, 2, 3, alignment.matrix, 6),
                ElementsAre(1, 1, 2, 3, 3, 3, -1, -1, -2, -3, -3, -3));
}

TEST(StyleTTS2GlueOpsTest, transposeShiftAndBlend) {
    // A 2 by 3 matrix transposed to 3 by 2 reads its columns in turn.
    EXPECT_THAT(Glue::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3), ElementsAre(1, 4, 2, 5, 3, 6));
    // Each row of length 3 moves right by one and repeats its first value, so [1, 2, 3] becomes
    // [1, 1, 2]; zero rows and columns give an empty result.
    EXPECT_THAT(Glue::hifiganShift({1, 2, 3, 7, 8, 9}, 2, 3), ElementsAre(1, 1, 2, 7, 7, 8));
    EXPECT_TRUE(Glue::hifiganShift({}, 0, 0).empty());

    std::vector<float> predicted(256), reference(256);
    for (int i = 0; i < 256; ++i) {
        predicted[static_cast<size_t>(i)] = static_cast<float>(i);
        reference[static_cast<size_t>(i)] = -static_cast<float>(i);
    }
    // With 1.0 and 0.0, ref128 is the predicted vector's first half and s128 the reference's
    // second half.
    const Glue::BlendedStyle pure = Glue::blendStyle(predicted, reference, 1.0f, 0.0f);
    EXPECT_EQ(pure.ref128, std::vector<float>(predicted.begin(), predicted.begin() + 128));
    EXPECT_EQ(pure.s128, std::vector<float>(reference.begin() + 128, reference.end()));
    // ref128[4] is 0.25 times predicted (4) plus 0.75 times reference (-4), giving -2. s128[0]
    // mixes 128 and -128 at 0.5 each, giving 0.
    const Glue::BlendedStyle mixed = Glue::blendStyle(predicted, reference, 0.25f, 0.5f);
    EXPECT_EQ(mixed.ref128[4], 4.0f * 0.25f - 0.75f * 4.0f);
    EXPECT_EQ(mixed.s128[0], 0.0f);
}

// A call that must throw and the exact message it must carry.
struct CountCase {
    const char* name;
    std::function<void()> call;
    std::string message;
};

class StyleTTS2GlueCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(StyleTTS2GlueCountTest, countsThatDoNotFitAreRefused) {
    EXPECT_THAT(GetParam().call, ThrowsMessage<StyleTTS2Error>(StrEq(GetParam().message)));
}

// Each message names the stage, the expected shape built from the arguments and the actual element
// count. For example, transpose over [2, 3] wants 6 values and is given 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, StyleTTS2GlueCountTest,
    ::testing::Values(
        CountCase{"transpose", [] { Glue::transposeLast2D({1, 2, 3, 4, 5}, 2, 3); },
                  "StyleTTS2 transpose tensor shape mismatch: expected [2, 3], got count=5"},
        CountCase{"shift", [] { Glue::hifiganShift({1, 2, 3}, 2, 2); },
                  "StyleTTS2 hifigan_shift tensor shape mismatch: expected [2, 2], got count=3"},
        CountCase{"alignment", [] { Glue::matmulAligned({1, 2}, 1, 2, {1, 0, 1}, 2); },
                  "StyleTTS2 alignment tensor shape mismatch: expected [2, 2], got count=3"},
        CountCase{"blend", [] { Glue::blendStyle(std::vector<float>(255), std::vector<float>(256), 0.3f, 0.7f); },
                  "StyleTTS2 style_blend tensor shape mismatch: expected [256], got count=255"},
        CountCase{"makeInt32", [] { StyleTTS2MultiArray::makeInt32({1, 2}, {}); },
                  "StyleTTS2 makeInt32 tensor shape mismatch: expected [], got count=2"}),
    [](const auto& info) { return std::string(info.param.name); });

// extractFloats converts Float16 and Int32 values to float. The wrapped storage with strides {2,
// 1} reads indices 0 and 2, so the 99s between them are skipped.
TEST(StyleTTS2MultiArrayTest, readsEveryElementTypeAndLayout) {
    ml::MultiArray half({1}, ml::MultiArrayDataType::Float16);
    half.setValue(0, 1.5);
    EXPECT_THAT(StyleTTS2MultiArray::extractFloats(half), ElementsAre(1.5f));
    EXPECT_THAT(StyleTTS2MultiArray::extractFloats(StyleTTS2MultiArray::makeInt32({7}, {})), ElementsAre(7.0f));
    std::vector<float> storage{1, 99, 2, 99};
    const ml::MultiArray strided = ml::MultiArray::wrap(storage.data(), {2, 1}, ml::MultiArrayDataType::Float32, {2, 1});
    EXPECT_THAT(StyleTTS2MultiArray::extractFloats(strided), ElementsAre(1.0f, 2.0f));
    EXPECT_THAT(StyleTTS2MultiArray::shape(strided), ElementsAre(2, 1));
}

}  // namespace
}  // namespace sonalith
