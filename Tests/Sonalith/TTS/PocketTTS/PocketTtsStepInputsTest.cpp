/*
 * Tests the building blocks of a PocketTTS generation step. These are the seeded random generator
 * and the flow noise drawn from it, the construction of the input arrays, output readers that
 * follow each array's data type and strides, and token embedding with clamping. They also cover
 * the frame budget estimated from word count and a flow-decode call against a one-output model.
 * Each test works on values in memory or on a tiny model bundle, with no language pack.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStepInputs.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/StandardStreamCapture.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
namespace Synth = PocketTtsSynthesizer;

// The hex values are fixed reference outputs for seeds 0 and 42; equal seeds must give equal
// sequences.
TEST(SeededRNGTest, seedsWithSplitMixAndStepsWithXoshiro) {
    SeededRNG zero(0);
    EXPECT_EQ(zero.state[0], 0xe220a8397b1dcdafULL);
    EXPECT_EQ(zero.state[3], 0xf88bb8a8724c81ecULL);
    EXPECT_EQ(zero.next(), 0x99ec5f36cb75f2b4ULL);
    EXPECT_EQ(zero.next(), 0xbf6e1f784956452aULL);
    EXPECT_EQ(zero.next(), 0x1a5f849d4933e6e0ULL);
    SeededRNG a(42);
    SeededRNG b(42);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.next(), b.next());
}

TEST(SeededRNGTest, boundedDrawsUseOneValueUnlessRejected) {
    SeededRNG rng(42);
    EXPECT_EQ(rng.next(16777217u), 798407u);
    EXPECT_EQ(rng.next(16777217u), 7147834u);
    SeededRNG one(9);
    SeededRNG reference(9);
    // A bound of 1 has only one possible result. It must still use exactly one raw draw, leaving
    // the state equal to a single next().
    EXPECT_EQ(one.next(1u), 0u);
    reference.next();
    EXPECT_EQ(one.state, reference.state);
}

TEST(PocketTtsNoiseTest, drawsTheCosineBranchScaledByTheTemperature) {
    SeededRNG rng(42);
    const auto noise = Synth::flowNoise(rng, 0.7f);
    EXPECT_NEAR(noise[0], -1.8458218, 1e-5);
    EXPECT_NEAR(noise[1], 1.4366948, 1e-5);
    SeededRNG silent(42);
    SeededRNG reference(42);
    // At temperature 0 all noise is zero, yet the generator advances exactly as 64 bounded draws
    // would. This keeps later draws of a seeded run aligned whatever the temperature.
    for (float value : Synth::flowNoise(silent, 0.0f)) EXPECT_EQ(value, 0.0f);
    for (int i = 0; i < 64; ++i) reference.next(16777217u);
    EXPECT_EQ(silent.state, reference.state) << "temperature 0 still draws";
}

TEST(PocketTtsStepInputsTest, buildsTheStepArrays) {
    const MultiArray nan = Synth::createNaNSequence();
    EXPECT_EQ(nan.shape(), (std::vector<int64_t>{1, 1, 32}));
    EXPECT_TRUE(std::isnan(nan[31]));
    std::vector<float> values(40);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    // Only the first 32 of the 40 values are used.
    const MultiArray bos = Synth::createBosEmbedding(values);
    EXPECT_EQ(bos.shape(), std::vector<int64_t>{32});
    EXPECT_EQ(bos[31], 31.0);
    EXPECT_EQ(Synth::createSequenceFromLatent(values)[5], 5.0);
}

// Model outputs may be half precision or padded; every reader goes by type and strides.
TEST(PocketTtsStepInputsTest, readsOutputsByTheirTypeAndStrides) {
    // Strides {2048, 2048, 2} store every logical element two slots apart, so a reader that
    // ignored strides would pick up the padding.
    MultiArray padded({1, 1, 1024}, MultiArrayDataType::Float32, {2048, 2048, 2});
    MultiArray half({1, 1, 1024}, MultiArrayDataType::Float16);
    for (int64_t i = 0; i < 1024; ++i) {
        padded.setValue(i, static_cast<double>(i) / 4);
        half.setValue(i, static_cast<double>(i) / 4);
    }
    for (const MultiArray* array : {&padded, &half}) {
        const MultiArray flat = Synth::reshapeToFlat(*array, 1024);
        EXPECT_EQ(flat.shape(), (std::vector<int64_t>{1, 1024}));
        EXPECT_EQ(flat[1023], 1023.0 / 4);
        EXPECT_EQ(PocketTtsArrays::readFloats(*array, 3), (std::vector<float>{0.0f, 0.25f, 0.5f}));
    }
    // Asking for 3 values from a 2-element array throws rather than reading past the end.
    EXPECT_THROW(PocketTtsArrays::readFloats(MultiArray({2}, MultiArrayDataType::Float32), 3), std::out_of_range);
}

TEST(PocketTtsStepInputsTest, clampsTokenIdsToTheTable) {
    PocketTtsConstantsBundle constants;
    constants.textEmbedTable.resize(3 * 1024);
    // Row r of the 3-row table holds the value r throughout, so each result row shows which table
    // row it came from.
    for (size_t i = 0; i < constants.textEmbedTable.size(); ++i) constants.textEmbedTable[i] = static_cast<float>(i / 1024);
    testing::LogRecorder recorder("PocketTtsSynthesizer");
    std::vector<std::vector<float>> rows;
    // -1 is clamped to row 0 and 5000 to row 2, and each out-of-range id logs one warning.
    testing::captureStandardStreams([&] { rows = Synth::embedTokens(std::vector<int64_t>{-1, 1, 5000}, constants); });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], 0.0f);
    EXPECT_EQ(rows[1][1023], 1.0f);
    EXPECT_EQ(rows[2][0], 2.0f);
    EXPECT_THAT(recorder.lines(), ::testing::ElementsAre("WARN Token ID -1 out of range [0, 3), clamping",
                                                         "WARN Token ID 5000 out of range [0, 3), clamping"));
    EXPECT_TRUE(Synth::embedTokens({}, constants).empty());
}

struct FramesCase {
    const char* name;
    std::string text;
    int64_t frames;
};

class PocketTtsFrameBudgetTest : public ::testing::TestWithParam<FramesCase> {};

// The table shows that a run of spaces counts as one separator ("a  b" equals "a b"), that a tab
// does not separate ("a\tb" equals one word), and that leading spaces add no word.
TEST_P(PocketTtsFrameBudgetTest, countsWordsAtSpaces) { EXPECT_EQ(Synth::estimateMaxFrames(GetParam().text), GetParam().frames); }

INSTANTIATE_TEST_SUITE_P(
    Texts, PocketTtsFrameBudgetTest,
    ::testing::Values(FramesCase{"empty", "", 25}, FramesCase{"oneWord", "one", 37}, FramesCase{"twoWords", "a b", 50},
                      FramesCase{"doubleSpace", "a  b", 50}, FramesCase{"tabIsNoSeparator", "a\tb", 37},
                      FramesCase{"tenWords", "a b c d e f g h i j", 150}, FramesCase{"leadingSpaces", "        Hi.", 37}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PocketTtsFlowDecodeTest, readsTheOnlyOutputWhateverItsName) {
    testsupport::TemporaryDirectory directory;
    testsupport::ModelBundleBuilder b;
    // The single output is named var_77 and cast to fp16, so flowDecode must take the only output
    // by position and read it whatever its name or type.
    b.input("transformer_out", "fp32", {1, 1024}).input("latent_init", "fp32", {1, 32});
    b.op("slice_by_index", {{"x", "transformer_out"}, {"begin", b.ints({0, 0})}, {"end", b.ints({1, 32})}},
         {{"head", "fp32", {1, 32}}})
        .op("sub", {{"x", "head"}, {"y", "latent_init"}}, {{"diff", "fp32", {1, 32}}})
        .op("cast", {{"x", "diff"}, {"dtype", b.string("fp16")}}, {{"var_77", "fp16", {1, 32}}})
        .output("var_77");
    const auto model = ml::Model::load(b.write(directory.path() / "fd.mlmodelc"));
    MultiArray transformer({1, 1, 1024}, MultiArrayDataType::Float16);
    transformer.setValue(int64_t{3}, 1.5);
    SeededRNG rng(1);
    // At temperature 0 the noise is zero, so latent_init is zero and the output equals the first
    // 32 transformer values: element 3 reads back as 1.5.
    const auto latent = Synth::flowDecode(transformer, 0.0f, *model, rng);
    ASSERT_EQ(latent.size(), 32u);
    EXPECT_EQ(latent[3], 1.5f);
}

}  // namespace
}  // namespace sonalith
