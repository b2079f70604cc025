/*
 * Tests UnifiedRnntDecoder against the tiny decoder and joint models of the generated unified set.
 * The hand-built encoder outputs carry a code, an emit flag and a repeat flag in three channels
 * per frame. Each decode call covers a frame range and adds a frame offset to the reported frames.
 * It carries the last token and the h and c states from call to call, so a split range must match
 * one call. Failures from missing or malformed outputs leave the last token as it was, and reset
 * restores the initial state.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "UnifiedTestSets.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/UnifiedModelSet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using Emission = UnifiedRnntDecoder::Emission;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// One encoder frame for the tiny joint: a code, whether to emit it, whether to keep emitting.
struct UnifiedFrame {
    float code = 0;
    bool emit = false;
    bool repeat = false;
};

// [1, 3, T] in the dense layout, or time-major ([T][3] in memory) when `timeMajor` is set.
ml::MultiArray unifiedEncoderOutput(const std::vector<UnifiedFrame>& frames, bool timeMajor = false) {
    const auto count = static_cast<int64_t>(frames.size());
    ml::MultiArray array = timeMajor ? ml::MultiArray({1, 3, count}, ml::MultiArrayDataType::Float32, {3 * count, 1, 3})
                                     : ml::MultiArray({1, 3, count}, ml::MultiArrayDataType::Float32);
    for (int64_t t = 0; t < count; ++t) {
        const float values[3]{frames[size_t(t)].code, frames[size_t(t)].emit ? 1.0f : 0.0f, frames[size_t(t)].repeat ? 1.0f : 0.0f};
        for (int64_t c = 0; c < 3; ++c) {
            array.data<float>()[c * array.strides()[1] + t * array.strides()[2]] = values[c];
        }
    }
    return array;
}

// Streaming contexts and the offline encoder are left out, since only the decoder and joint models
// are loaded.
UnifiedRnntDecoder decoderOf(const testsupport::UnifiedSetOptions& options = {.streamingContexts = {}, .writeOffline = false}) {
    const auto folder = streamingtest::unifiedSet(options);
    return UnifiedRnntDecoder(ml::Model::load(folder / "parakeet_unified_decoder.mlmodelc"),
                              ml::Model::load(folder / "parakeet_unified_joint_decision_single_step.mlmodelc"), UnifiedConfig{});
}

// Every element is compared, so an empty array counts as matching.
bool isAll(const ml::MultiArray& array, double value) {
    for (int64_t i = 0; i < array.count(); ++i) {
        if (array[i] != value) return false;
    }
    return true;
}

// Frames 1, 3, 4 and 5 ask to emit codes 2, 5, 5 and 3. Frame 4 repeats the code just fed, so only
// three emissions result.
const std::vector<UnifiedFrame> kFrames{{}, {2, true}, {}, {5, true}, {5, true}, {3, true}, {}};

// The last argument offsets the reported frames: frame 1 plus 61 gives 62, frame 3 gives 64 and
// frame 5 gives 66.
TEST(UnifiedRnntDecoderTest, emitsEachCodeOnceAtItsFrameWithTheJointsProbability) {
    auto decoder = decoderOf();
    EXPECT_THAT(decoder.decode(unifiedEncoderOutput(kFrames), 0, 7, 61),
                ElementsAre(Emission{2, 62, 0.875f}, Emission{5, 64, 0.6875f}, Emission{3, 66, 0.8125f}));
    // The stored states are those fed with the last token (3): h = prev / 2 + prev token.
    EXPECT_EQ(decoder.lastToken(), 3);
    EXPECT_TRUE(isAll(decoder.cState(), 3.0));
}

// Splitting at frame 4 starts the second call on the repeated 5, which must still be seen as the
// last fed token through the carried state.
TEST(UnifiedRnntDecoderTest, decodingInPiecesEqualsOneCall) {
    auto whole = decoderOf();
    const auto expected = whole.decode(unifiedEncoderOutput(kFrames), 0, 7, 0);
    auto pieces = decoderOf();
    auto first = pieces.decode(unifiedEncoderOutput(kFrames), 0, 4, 0);
    const auto second = pieces.decode(unifiedEncoderOutput(kFrames), 4, 7, 0);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, expected);
    // A repeated code after a break in the calls is still recognised as just fed.
    EXPECT_THAT(first, ::testing::SizeIs(3));
    EXPECT_EQ(pieces.lastToken(), whole.lastToken());
    EXPECT_TRUE(isAll(pieces.hState(), whole.hState()[0]));
}

// Equal emissions from the non-dense array show the decoder reads the layout through its strides.
TEST(UnifiedRnntDecoderTest, readsTheEncoderOutputThroughItsStrides) {
    auto dense = decoderOf();
    auto strided = decoderOf();
    const auto timeMajor = unifiedEncoderOutput(kFrames, true);
    ASSERT_FALSE(timeMajor.isDense());
    EXPECT_EQ(strided.decode(timeMajor, 0, 7, 0), dense.decode(unifiedEncoderOutput(kFrames), 0, 7, 0));
}

// An empty range and a frame with its emit flag off both produce nothing. The decoder keeps
// lastToken 1024 and zero h and c states.
TEST(UnifiedRnntDecoderTest, blankFramesAndEmptyRangesLeaveTheStateAlone) {
    auto decoder = decoderOf();
    EXPECT_THAT(decoder.decode(unifiedEncoderOutput(kFrames), 3, 3, 0), IsEmpty());
    EXPECT_THAT(decoder.decode(unifiedEncoderOutput({{}, {4, false}}), 0, 2, 0), IsEmpty());
    EXPECT_EQ(decoder.lastToken(), 1024);
    EXPECT_TRUE(isAll(decoder.hState(), 0.0));
    EXPECT_TRUE(isAll(decoder.cState(), 0.0));
}

// The first frame's repeat flag never lets it pick blank. Decoding cuts it off after ten emissions
// at frame 10 and moves on to frame 1, reported as 11.
TEST(UnifiedRnntDecoderTest, aFrameThatNeverPicksBlankStopsAtTheSymbolLimit) {
    auto decoder = decoderOf();
    const auto emissions = decoder.decode(unifiedEncoderOutput({{6, true, true}, {2, true}}), 0, 2, 10);
    ASSERT_EQ(emissions.size(), 11u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(emissions[i], (Emission{6, 10, 0.625f}));
    EXPECT_EQ(emissions[10], (Emission{2, 11, 0.875f}));
}

// A missing token_id or h_out fails the call, and a missing token_id leaves lastToken at 1024. A
// missing token_prob is tolerated and reported as probability 0. A range ending at 9 on a
// seven-frame output is refused.
TEST(UnifiedRnntDecoderTest, missingOutputsFailTheCallAndKeepTheState) {
    auto tokenless = decoderOf({.streamingContexts = {}, .writeOffline = false, .omitOutput = "token_id"});
    EXPECT_THAT([&] { tokenless.decode(unifiedEncoderOutput(kFrames), 0, 7, 0); },
                ThrowsMessage<ASRError>("ASR processing failed: Unified joint decision missing token_id"));
    EXPECT_EQ(tokenless.lastToken(), 1024);

    auto stateless = decoderOf({.streamingContexts = {}, .writeOffline = false, .omitOutput = "h_out"});
    EXPECT_THAT([&] { stateless.decode(unifiedEncoderOutput(kFrames), 0, 7, 0); },
                ThrowsMessage<ASRError>("ASR processing failed: Unified decoder failed"));

    auto probless = decoderOf({.streamingContexts = {}, .writeOffline = false, .omitOutput = "token_prob"});
    EXPECT_THAT(probless.decode(unifiedEncoderOutput(kFrames), 0, 2, 0), ElementsAre(Emission{2, 1, 0.0f}));

    auto decoder = decoderOf();
    EXPECT_THAT([&] { decoder.decode(unifiedEncoderOutput(kFrames), 5, 9, 0); }, ThrowsMessage<ASRError>(::testing::HasSubstr("outside")));
}

class UnifiedRnntDecoderBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

// A state shorter than the decoder's would go back in as the next step's input.
TEST_P(UnifiedRnntDecoderBrokenOutput, failsTheCallAndKeepsTheState) {
    testsupport::TemporaryDirectory folder;
    {
        // The alteration is scoped so it applies only while the models are written, not while they
        // load.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::writeUnifiedSet(folder.path(), {.streamingContexts = {}, .writeOffline = false});
    }
    UnifiedRnntDecoder decoder(ml::Model::load(folder.path() / "parakeet_unified_decoder.mlmodelc"),
                               ml::Model::load(folder.path() / "parakeet_unified_joint_decision_single_step.mlmodelc"),
                               UnifiedConfig{});
    EXPECT_THAT([&] { decoder.decode(unifiedEncoderOutput(kFrames), 0, 7, 0); },
                ThrowsMessage<ASRError>(::testing::StrEq(GetParam().message)));
    EXPECT_EQ(decoder.lastToken(), 1024);
}

// The expected 1280 values match the h state shape {2, 1, 640}. Type mismatches name the output,
// its type and the accepted types.
INSTANTIATE_TEST_SUITE_P(
    Table, UnifiedRnntDecoderBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "shortHOut",
            {.name = "h_out", .length = 100},
            "ASR processing failed: Unified decoder failed: model output \"h_out\" holds 200 values, expected at least "
            "1280"},
        testsupport::BrokenOutputCase{
            "floatTokenId",
            {.name = "token_id", .dtype = "fp32"},
            "ASR processing failed: Unified joint decision missing token_id: model output \"token_id\" "
            "is Float32, expected Int32"},
        testsupport::BrokenOutputCase{
            "integerTokenProb",
            {.name = "token_prob", .dtype = "int32"},
            "ASR processing failed: Unified joint decision token_prob: model output \"token_prob\" is "
            "Int32, expected Float32 or Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnifiedRnntDecoderTest, resetReturnsToTheBlankState) {
    // Reset after a full decode restores lastToken 1024 and a zero h state of shape {2, 1, 640}.
    auto decoder = decoderOf();
    decoder.decode(unifiedEncoderOutput(kFrames), 0, 7, 0);
    decoder.reset();
    EXPECT_EQ(decoder.lastToken(), 1024);
    EXPECT_TRUE(isAll(decoder.hState(), 0.0));
    EXPECT_EQ(decoder.hState().shape(), (std::vector<int64_t>{2, 1, 640}));
}

}  // namespace
}  // namespace sonalith
