/*
 * Checks ASRConstants: encoder frame counts round partial frames up, the minimum sample count is
 * three tenths of the sample rate truncated, and the derived window constants agree with the
 * values they come from.
 */
#include "Sonalith/Shared/ASRConstants.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

struct FramesCase {
    int samples;
    int frames;
};

class EncoderFramesTest : public ::testing::TestWithParam<FramesCase> {};

TEST_P(EncoderFramesTest, countsPartialFramesAsWhole) {
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(GetParam().samples), GetParam().frames);
}

// The cases match frames = ceil(samples / 1280): 1280 gives 1, 1281 gives 2, and 240000 / 1280 =
// 187.5 gives 188. Zero samples give zero frames.
INSTANTIATE_TEST_SUITE_P(Samples, EncoderFramesTest,
                         ::testing::Values(FramesCase{0, 0}, FramesCase{1, 1}, FramesCase{1280, 1},
                                           FramesCase{1281, 2}, FramesCase{2560, 2}, FramesCase{2561, 3},
                                           FramesCase{240000, 188}),
                         [](const auto& info) { return "samples" + std::to_string(info.param.samples); });

TEST(ASRConstantsTest, minimumRequiredSamplesIsThreeTenthsOfASecondTruncated) {
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(8000), 2400);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(22050), 6615);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(11025), 3307);  // 3307.5 truncated
}

TEST(ASRConstantsTest, windowGeometryAgrees) {
    // These recompute the derived constants from their bases, so changing one without the other
    // fails here.
    EXPECT_EQ(ASRConstants::maxModelSamples, static_cast<int>(ASRConstants::maxDurationSeconds * ASRConstants::sampleRate));
    EXPECT_DOUBLE_EQ(ASRConstants::secondsPerEncoderFrame,
                     static_cast<double>(ASRConstants::samplesPerEncoderFrame) / ASRConstants::sampleRate);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
}

}  // namespace
}  // namespace sonalith
