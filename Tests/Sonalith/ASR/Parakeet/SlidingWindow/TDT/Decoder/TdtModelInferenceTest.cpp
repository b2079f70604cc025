/*
 * Exercises the code between the TDT decoder and joint models. It covers reshaping a decoder
 * projection into a padded hidden-major step, reading typed arrays out of feature providers,
 * serving the reusable joint inputs, and running one prepared joint step against scripted or
 * deliberately broken model bundles. The projection tests push the same 640 values through four
 * memory layouts and require identical results in the padded destination. The extraction tests pin
 * both the stride-aware row-major reading and the exact error text for wrong element types. The
 * joint-step fixtures build fresh arrays, a provider and a TdtModelInference on every call, so no
 * state carries over between steps.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtTestModels.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ml::FeatureValue;
using ml::MultiArray;
using ml::MultiArrayDataType;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds a rank-3 projection with caller-chosen strides and writes k + 0.5 at each of the 640
// positions along hiddenAxis, with the other two indices at 0. For example, k = 3 stores 3.5, so a
// misplaced or transposed copy shows up as a wrong fractional value.
MultiArray projection(std::vector<int64_t> shape, std::vector<int64_t> strides, int hiddenAxis) {
    MultiArray array(shape, MultiArrayDataType::Float32, std::move(strides));
    for (int64_t k = 0; k < 640; ++k) {
        std::vector<int64_t> index{0, 0, 0};
        index[static_cast<size_t>(hiddenAxis)] = k;
        array.setValue(index, static_cast<double>(k) + 0.5);
    }
    return array;
}

// The destination that normalizeDecoderProjection fills. The tests below rely on its hidden axis
// having a stride of 16 elements, so it is not contiguous.
MultiArray paddedDecoderStep() {
    return ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::Float32, true);
}

// One source layout. Shape and strides describe the memory, and hiddenAxis says which axis holds
// the 640 values.
struct ProjectionCase {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    int hiddenAxis;
};

class NormalizeProjectionTest : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(NormalizeProjectionTest, bothLayoutsFillTheSamePaddedStep) {
    const auto& param = GetParam();
    MultiArray step = paddedDecoderStep();
    // The result must be the given step itself rather than a copy, which the sharesStorageWith
    // check confirms.
    MultiArray result = TdtModelInference::normalizeDecoderProjection(
        projection(param.shape, param.strides, param.hiddenAxis), step);
    EXPECT_TRUE(result.sharesStorageWith(step));
    // Hidden values sit 16 floats apart, so step[k] must be a logical, stride-aware index. Raw
    // float slot 1 therefore lies between hidden values 0 and 1.
    EXPECT_EQ(step.strides()[1], 16);
    for (int64_t k = 0; k < 640; ++k) {
        ASSERT_EQ(step[k], static_cast<double>(k) + 0.5);
    }
    EXPECT_EQ(step.data<float>()[1], 0.0f);  // the padding between values stays untouched
}

// Time-major and hidden-major layouts, each also with gaps between elements (hidden stride 3 or
// 7). Normalization must therefore follow the source strides instead of reading memory in order.
INSTANTIATE_TEST_SUITE_P(Layouts, NormalizeProjectionTest,
                         ::testing::Values(ProjectionCase{"timeMajor", {1, 1, 640}, {640, 640, 1}, 2},
                                           ProjectionCase{"hiddenMajor", {1, 640, 1}, {640, 1, 1}, 1},
                                           ProjectionCase{"hiddenMajorStrided", {1, 640, 1}, {2000, 3, 1}, 1},
                                           ProjectionCase{"timeMajorStrided", {1, 1, 640}, {5000, 5000, 7}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no destination, a fresh padded {1, 640, 1} step is allocated. The last value, index 639,
// arrives as 639.5.
TEST(NormalizeProjection, makesAPaddedStepWhenNoneIsGiven) {
    MultiArray result = TdtModelInference::normalizeDecoderProjection(projection({1, 1, 640}, {640, 640, 1}, 2));
    EXPECT_EQ(result.shape(), (std::vector<int64_t>{1, 640, 1}));
    EXPECT_EQ(result.strides()[1], 16);
    EXPECT_EQ(result[639], 639.5);
}

// A source that breaks exactly one rule, plus the full error text it must produce.
struct ProjectionRejectCase {
    const char* name;
    std::vector<int64_t> shape;
    MultiArrayDataType type;
    std::vector<int64_t> destinationShape;
    const char* message;
};

class NormalizeProjectionRejectTest : public ::testing::TestWithParam<ProjectionRejectCase> {};

// Each case breaks a single rule, so the text identifies which check fired. The rank and shape
// messages print the source shape as a bracketed list, while the destination mismatch prints it as
// 1x640x2.
TEST_P(NormalizeProjectionRejectTest, failsWithItsDetail) {
    const auto& param = GetParam();
    MultiArray source(param.shape, param.type);
    MultiArray destination(param.destinationShape, MultiArrayDataType::Float32);
    EXPECT_THAT([&] { TdtModelInference::normalizeDecoderProjection(source, destination); },
                ThrowsMessage<ASRError>(StrEq(param.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeProjectionRejectTest,
    ::testing::Values(
        ProjectionRejectCase{"rankTwo", {1, 640}, MultiArrayDataType::Float32, {1, 640, 1},
                             "ASR processing failed: Invalid decoder projection rank: [1, 640]"},
        ProjectionRejectCase{"batchTwo", {2, 640, 1}, MultiArrayDataType::Float32, {1, 640, 1},
                             "ASR processing failed: Unsupported decoder batch dimension: 2"},
        ProjectionRejectCase{"halfPrecision", {1, 640, 1}, MultiArrayDataType::Float16, {1, 640, 1},
                             "ASR processing failed: Unsupported decoder projection type: Float16"},
        ProjectionRejectCase{"wrongHidden", {1, 320, 1}, MultiArrayDataType::Float32, {1, 640, 1},
                             "ASR processing failed: Decoder projection hidden size mismatch: [1, 320, 1]"},
        ProjectionRejectCase{"twoSteps", {1, 2, 640}, MultiArrayDataType::Float32, {1, 640, 1},
                             "ASR processing failed: Decoder projection time axis must be 1: [1, 2, 640]"},
        ProjectionRejectCase{"destinationTwoWide", {1, 640, 1}, MultiArrayDataType::Float32, {1, 640, 2},
                             "ASR processing failed: Prepared decoder step shape mismatch: 1x640x2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractArrays, readRowMajorValuesOrNothing) {
    // A {1, 2, 2} Int32 array filled through linear indices 0..3. Extraction must flatten it
    // row-major to 10, 11, 12, 13.
    MultiArray ids(std::vector<int64_t>{1, 2, 2}, MultiArrayDataType::Int32);
    for (int64_t i = 0; i < 4; ++i) {
        ids.setValue(i, static_cast<double>(10 + i));
    }
    // A length-3 array with element stride 5: index 2 lives at memory offset 10. The expected {0,
    // 0, 1.25} shows that extraction follows the stride and that unset elements read as zero.
    MultiArray logits(std::vector<int64_t>{3}, MultiArrayDataType::Float32, {5});
    logits.setValue(2, 1.25);
    ml::DictionaryFeatureProvider provider(
        {{"top_k_ids", ids}, {"top_k_logits", logits}, {"scalar", FeatureValue::int64(1)}});
    EXPECT_EQ(TdtModelInference::extractInt32Array(provider, "top_k_ids"), (std::vector<int>{10, 11, 12, 13}));
    EXPECT_EQ(TdtModelInference::extractFloat32Array(provider, "top_k_logits"), (std::vector<float>{0, 0, 1.25f}));
    // A missing name and a non-array feature both give an empty optional rather than an error.
    EXPECT_FALSE(TdtModelInference::extractInt32Array(provider, "missing").has_value());
    EXPECT_FALSE(TdtModelInference::extractInt32Array(provider, "scalar").has_value());
}

// A present array of the wrong element type is an error, unlike a missing one. The message quotes
// the runtime's numeric type code.
TEST(ExtractArrays, rejectOtherElementTypesByTypeCode) {
    ml::DictionaryFeatureProvider provider(
        {{"top_k_ids", MultiArray(std::vector<int64_t>{2}, MultiArrayDataType::Float32)},
         {"top_k_logits", MultiArray(std::vector<int64_t>{2}, MultiArrayDataType::Float16)}});
    EXPECT_THAT([&] { TdtModelInference::extractInt32Array(provider, "top_k_ids"); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Expected Int32 for top_k_ids, got 65568")));
    EXPECT_THAT([&] { TdtModelInference::extractFloat32Array(provider, "top_k_logits"); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Expected Float32 for top_k_logits, got 65552")));
}

// Both a present value of the wrong kind and an absent name raise the caller's own detail after
// the common prefix.
TEST(ExtractFeatureValue, failsWithTheCallersDetail) {
    ml::DictionaryFeatureProvider provider({{"decoder", FeatureValue::double_(1.0)}});
    EXPECT_THAT([&] { TdtDecoderV3::extractFeatureValue(provider, "decoder", "Invalid decoder output"); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Invalid decoder output")));
    EXPECT_THAT([&] { TdtDecoderV3::extractFeatureValue(provider, "other", "x"); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: x")));
}

// The provider holds the caller's arrays rather than snapshots of them. A write to encoderStep
// after construction is visible through featureValue, and names must match exactly, with no
// trimming and no case folding.
TEST(ReusableJointInputProvider, servesTheLiveArraysUnderExactNames) {
    MultiArray encoderStep = ANEMemoryUtils::createAlignedArray({1, 8, 1}, MultiArrayDataType::Float32, true);
    MultiArray decoderStep = paddedDecoderStep();
    ReusableJointInputProvider provider(encoderStep, decoderStep);
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
    encoderStep.setValue(3, 2.0);
    EXPECT_EQ((*provider.featureValue("encoder_step")->multiArrayValue())[3], 2.0);
    EXPECT_TRUE(provider.featureValue("decoder_step")->multiArrayValue()->sharesStorageWith(decoderStep));
    EXPECT_FALSE(provider.featureValue("encoder_step ").has_value());
    EXPECT_FALSE(provider.featureValue("Encoder_Step").has_value());
}

// One joint step through the runtime with the call's padded arrays and backings.
class JointStepTest : public ::testing::Test {
protected:
    // Loads a joint model scripted to answer with the given top-K variant. It then lays out a
    // two-frame encoder output (blank, then the frame under test) and runs the prepared joint at
    // frame index 1. The encoder step's data pointer and hidden stride are passed alongside the
    // array itself.
    TdtJointDecision step(tdttest::TopK topK, bool needsTopK, const tdttest::Frame& frame) {
        auto joint = ml::Model::load(tdttest::writeScriptedJoint(directory.path(), topK));
        MultiArray output = tdttest::hiddenMajor({tdttest::blank(), frame});
        EncoderFrameView view(output, 2, tdttest::kHiddenSize);
        MultiArray encoderStep =
            ANEMemoryUtils::createAlignedArray({1, tdttest::kHiddenSize, 1}, MultiArrayDataType::Float32, true);
        MultiArray decoderStep = paddedDecoderStep();
        ReusableJointInputProvider provider(encoderStep, decoderStep);
        MultiArray tokenId(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32);
        MultiArray tokenProb(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Float32);
        MultiArray duration(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32);
        TdtModelInference inference;
        TdtJointDecision decision = inference.runJointPrepared(view, 1, decoderStep, *joint, encoderStep,
                                                               encoderStep.data<float>(), encoderStep.strides()[1],
                                                               provider, tokenId, tokenProb, duration, needsTopK);
        // The decision must also have been written into the caller's backing arrays, not only
        // returned.
        EXPECT_EQ(tokenId[0], decision.tokenId);  // the outputs landed in the backings
        EXPECT_EQ(duration[0], decision.durationBin);
        return decision;
    }

    testsupport::TemporaryDirectory directory;
};

TEST_F(JointStepTest, readsTheDecisionAndTheTopKPair) {
    // token(42, 3, 0.25f) yields token 42, duration bin 3 and probability 0.25, as the
    // expectations below confirm. The top-K pair is then overridden to ids {42, 7} with logits
    // {2.5, -1}.
    tdttest::Frame frame = tdttest::token(42, 3, 0.25f);
    frame.topKIds[0] = 42;
    frame.topKIds[1] = 7;
    frame.topKLogits[0] = 2.5f;
    frame.topKLogits[1] = -1.0f;
    TdtJointDecision decision = step(tdttest::TopK::pair, true, frame);
    EXPECT_EQ(decision.tokenId, 42);
    EXPECT_EQ(decision.probability, 0.25f);
    EXPECT_EQ(decision.durationBin, 3);
    EXPECT_EQ(decision.topKIds, (std::vector<int>{42, 7}));
    EXPECT_EQ(decision.topKLogits, (std::vector<float>{2.5f, -1.0f}));

    // Without a top-K request, the decision carries no top-K values even though the model emits
    // them.
    TdtJointDecision without = step(tdttest::TopK::pair, false, frame);
    EXPECT_FALSE(without.topKIds.has_value());
    EXPECT_FALSE(without.topKLogits.has_value());
}

// Only a half-present pair fails, and only when top-K was requested. A wrong element type still
// fails on the type check. A model with neither output gives empty top-K fields without error.
TEST_F(JointStepTest, topKMustComeAsAPairOnlyWhenAskedFor) {
    EXPECT_THAT([&] { step(tdttest::TopK::idsOnly, true, tdttest::token(5)); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Joint decision top-K outputs must be present "
                                              "as a pair (top_k_ids + top_k_logits)")));
    EXPECT_EQ(step(tdttest::TopK::idsOnly, false, tdttest::token(5)).tokenId, 5);
    EXPECT_THAT([&] { step(tdttest::TopK::idsAsFloat, true, tdttest::token(5)); },
                ThrowsMessage<ASRError>(StrEq("ASR processing failed: Expected Int32 for top_k_ids, got 65568")));
    TdtJointDecision absent = step(tdttest::TopK::absent, true, tdttest::token(5));
    EXPECT_FALSE(absent.topKIds.has_value());
}

// Joint models whose outputs break the contract.
class MalformedJointTest : public ::testing::Test {
protected:
    // Runs one step at frame 0 with top-K not requested, so only the three required outputs
    // matter. The hidden stride is passed as the literal 16 rather than being read from
    // encoderStep.
    void expectStepFails(testsupport::ModelBundleBuilder& builder, const char* message) {
        auto joint = ml::Model::load(builder.write(directory.path() / "Bad.mlmodelc"));
        MultiArray output = tdttest::hiddenMajor({tdttest::blank(), tdttest::blank()});
        EncoderFrameView view(output, 2, tdttest::kHiddenSize);
        MultiArray encoderStep =
            ANEMemoryUtils::createAlignedArray({1, tdttest::kHiddenSize, 1}, MultiArrayDataType::Float32, true);
        MultiArray decoderStep = paddedDecoderStep();
        ReusableJointInputProvider provider(encoderStep, decoderStep);
        TdtModelInference inference;
        EXPECT_THAT(
            [&] {
                inference.runJointPrepared(view, 0, decoderStep, *joint, encoderStep, encoderStep.data<float>(), 16,
                                           provider, MultiArray(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32),
                                           MultiArray(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Float32),
                                           MultiArray(std::vector<int64_t>{1, 1, 1}, MultiArrayDataType::Int32), false);
            },
            ThrowsMessage<ASRError>(StrEq(message)));
    }

    testsupport::TemporaryDirectory directory;
};

// Each bundle declares both inputs, feeds constants through identity ops, and leaves out exactly
// one required output. The error must name that output: token_id in the first bundle and duration
// in the second.
TEST_F(MalformedJointTest, missingOutputsAreNamedInOrder) {
    testsupport::ModelBundleBuilder noToken;
    noToken.input("encoder_step", "fp32", {1, 8, 1})
        .input("decoder_step", "fp32", {1, 640, 1})
        .constFloats("p", "fp32", {1, 1, 1}, {0.5f})
        .constInts("d", {1, 1, 1}, {1})
        .op("identity", {{"x", "p"}}, {{"token_prob", "fp32", {1, 1, 1}}})
        .op("identity", {{"x", "d"}}, {{"duration", "int32", {1, 1, 1}}})
        .output("token_prob")
        .output("duration");
    expectStepFails(noToken, "ASR processing failed: Joint decision output missing token_id");

    testsupport::ModelBundleBuilder noDuration;
    noDuration.input("encoder_step", "fp32", {1, 8, 1})
        .input("decoder_step", "fp32", {1, 640, 1})
        .constFloats("p", "fp32", {1, 1, 1}, {0.5f})
        .constInts("t", {1, 1, 1}, {3})
        .op("identity", {{"x", "t"}}, {{"token_id", "int32", {1, 1, 1}}})
        .op("identity", {{"x", "p"}}, {{"token_prob", "fp32", {1, 1, 1}}})
        .output("token_id")
        .output("token_prob");
    expectStepFails(noDuration, "ASR processing failed: Joint decision output missing duration");
}

}  // namespace
}  // namespace sonalith
