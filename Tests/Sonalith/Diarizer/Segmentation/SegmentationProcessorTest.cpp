/*
 * Tests a segmentation processor that runs one chunk through a model whose named output holds [1,
 * frames, 7] class scores. It turns each frame's best class into three local speaker flags through
 * the powerset table. An echo bundle reshapes the audio into those scores, so a test writes the
 * winning classes directly as samples. The cases cover the table, padding and cutting of the chunk
 * to the model's input, ties and empty frames, and the errors for a missing or misshapen output.
 */
#include "Sonalith/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Support/ModelBundleBuilder.hpp"

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testsupport::ModelBundleBuilder;
using testsupport::TemporaryDirectory;
using Frame = std::vector<float>;

// A segmentation bundle whose "segments" are its own input reshaped to [1, frames, classes]:
// each group of `classes` samples is one frame's class scores, so a test writes the scores it
// wants as audio and sees exactly what the model received.
std::shared_ptr<ml::Model> echoModel(const TemporaryDirectory& folder, int32_t frames, int32_t classes = 7,
                                     const char* outputName = "segments") {
    ModelBundleBuilder builder;
    builder.input("audio", "fp32", {1, 1, frames * classes})
        .op("reshape", {{"x", "audio"}, {"shape", builder.ints({1, frames, classes})}},
            {{outputName, "fp32", {1, frames, classes}}})
        .output(outputName);
    return ml::Model::load(builder.write(folder.path() / "pyannote_segmentation.mlmodelc"));
}

std::vector<float> scoresOf(std::initializer_list<int> bestClasses, float top = 0.9F) {
    std::vector<float> audio;
    for (const int best : bestClasses) {
        // The chosen class gets `top` and the others get at most 0.06, so each frame has one clear
        // winner.
        for (int c = 0; c < 7; ++c) audio.push_back(c == best ? top : 0.01F * static_cast<float>(c));
    }
    return audio;
}

TEST(SegmentationProcessorTest, bestClassesBecomeLocalSpeakerActivity) {
    TemporaryDirectory folder;
    const auto model = echoModel(folder, 7);
    // Classes 0 to 6 in order decode to no speaker, each single speaker, then the pairs 0+1, 0+2
    // and 1+2.
    const auto result = SegmentationProcessor().getSegments(scoresOf({0, 1, 2, 3, 4, 5, 6}), *model, 49);
    ASSERT_EQ(result.segments.size(), 1U);
    EXPECT_THAT(result.segments[0], ElementsAre(Frame{0, 0, 0}, Frame{1, 0, 0}, Frame{0, 1, 0}, Frame{0, 0, 1},
                                                Frame{1, 1, 0}, Frame{1, 0, 1}, Frame{0, 1, 1}));
    // The model's raw output is also handed back under its own name.
    EXPECT_TRUE(result.featureProvider.featureValue("segments").has_value());
}

TEST(SegmentationProcessorTest, shortChunksArePaddedAndLongOnesCut) {
    TemporaryDirectory folder;
    const auto model = echoModel(folder, 2);
    // One frame of scores: the padded second frame is all zero, so class 0 wins there.
    EXPECT_THAT(SegmentationProcessor().getSegments(scoresOf({4}), *model, 14).segments[0],
                ElementsAre(Frame{1, 1, 0}, Frame{0, 0, 0}));
    // Three frames given: the third never reaches the model.
    std::vector<float> three = scoresOf({6, 5, 4});
    EXPECT_THAT(SegmentationProcessor().getSegments(three, *model, 14).segments[0],
                ElementsAre(Frame{0, 1, 1}, Frame{1, 0, 1}));
}

TEST(SegmentationProcessorTest, equalTopScoresGoToTheLowerClass) {
    // The first frame ties classes 0 and 1, the second ties 4 and 6, and the empty third frame has
    // no best class, so it decodes like class 0.
    const std::vector<std::vector<std::vector<float>>> scores{{{0.5F, 0.5F, 0, 0, 0, 0, 0},
                                                               {0, 0, 0, 0, 0.7F, 0, 0.7F},
                                                               {}}};
    EXPECT_THAT(SegmentationProcessor::powersetConversion(scores)[0],
                ElementsAre(Frame{0, 0, 0}, Frame{1, 1, 0}, Frame{0, 0, 0}));
}

TEST(SegmentationProcessorTest, refusesMissingOrMisshapenScores) {
    TemporaryDirectory folder;
    // The same echo model but with its output named "logits", so the expected "segments" output is
    // absent.
    const auto renamed = echoModel(folder, 2, 7, "logits");
    EXPECT_THAT([&] { (void)SegmentationProcessor().getSegments(scoresOf({1, 1}), *renamed, 14); },
                ThrowsMessage<DiarizerError>(StrEq("Processing failed: Missing segments output from segmentation model")));
    TemporaryDirectory other;
    const auto sixClasses = echoModel(other, 2, 6);
    // Six classes per frame do not fit the seven-class table, and the message quotes the shape
    // received.
    EXPECT_THAT([&] { (void)SegmentationProcessor().getSegments(std::vector<float>(12, 0.0F), *sixClasses, 12); },
                ThrowsMessage<DiarizerError>(StrEq(
                    "Processing failed: Segmentation output \"segments\" must be Float32 [1, frames, 7] (got Float32 "
                    "[1, 2, 6])")));
}

}  // namespace
}  // namespace sonalith
