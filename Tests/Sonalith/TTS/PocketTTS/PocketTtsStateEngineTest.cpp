/*
 * Tests the stateful PocketTTS engine against a tiny two-function model bundle with "prefill" and
 * "generate" entry points. It checks how the engine captures, zeroes and restores its
 * half-precision key/value state buffers. It also checks how prefill and generateFrame move the
 * position, and that a failed step leaves the position alone. Further tests cover the errors
 * raised for buffers of the wrong size or type and for broken model outputs. The last test covers
 * converting a float voice cache into an fp16 snapshot, including rounding and validation.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/BrokenOutputCase.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/PocketTtsTinyModels.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

namespace sonalith {
namespace {

using Engine = PocketTtsStateEngine;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Loads the same bundle twice, once per function name. PocketTtsStateModels takes the prefill
// model first and the generate model second.
PocketTtsStateModels loadPair(const std::filesystem::path& bundle) {
    return {ml::Model::load(bundle, ml::ModelConfiguration{.functionName = "prefill"}),
            ml::Model::load(bundle, ml::ModelConfiguration{.functionName = "generate"})};
}

class PocketTtsStateEngineTest : public ::testing::Test {
protected:
    // The tiny model is written and loaded once, and every test builds its own engine from these
    // shared models.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::pockettiny::writeStateModel(folder_->path() / "pocket_state.mlmodelc");
        models_ = loadPair(folder_->path() / "pocket_state.mlmodelc");
    }
    static void TearDownTestSuite() {
        models_ = {};
        folder_.reset();
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> folder_;
    static inline PocketTtsStateModels models_;
};

TEST_F(PocketTtsStateEngineTest, capturesResetsAndRestoresTheState) {
    // The engine is built for 6 layers.
    Engine engine(models_, 6);
    engine.resetToZero();
    const Engine::Fp16Snapshot zero = engine.captureSnapshot();
    ASSERT_EQ(zero.kBuffers.size(), 6u);
    // Each buffer holds 512 positions of 1024 halves, which is 524288 elements, the same capacity
    // the snapshot conversion test reports.
    EXPECT_EQ(zero.kBuffers[5].size(), 524288u);
    EXPECT_TRUE(std::all_of(zero.vBuffers[2].begin(), zero.vBuffers[2].end(), [](uint16_t v) { return v == 0; }));
    EXPECT_EQ(zero.position, 0.0f);

    // 300 tokens go in two calls (256 and 44); every token adds 1 to element 1 of its layer's key sum.
    std::vector<float> tokens(300 * 1024, 0.0f);
    for (size_t t = 0; t < 300; ++t) tokens[t * 1024 + 1] = 1.0f;
    engine.prefill(tokens, 300);
    EXPECT_EQ(engine.position(), 300.0f);
    const Engine::Fp16Snapshot filled = engine.captureSnapshot();
    EXPECT_EQ(ml::float16ToFloat(filled.kBuffers[1][1]), 600.0f);

    const auto frame = engine.generateFrame(std::vector<float>(32, 1.0f), std::vector<float>(32, 0.0f));
    EXPECT_EQ(engine.position(), 301.0f);
    EXPECT_FLOAT_EQ(frame.eosLogit, (6.0f - 1800.0f) / 6.0f - 4.0f);
    EXPECT_FLOAT_EQ(frame.latent[0], 0.5f + 1.0f / 64);

    // Restoring the captured snapshot undoes the generate step's changes to the buffers and moves
    // the position back from 301 to 300.
    engine.reset(filled);
    EXPECT_EQ(engine.captureSnapshot().vBuffers[0], filled.vBuffers[0]) << "the step count is undone";
    EXPECT_EQ(engine.position(), 300.0f);
}

TEST_F(PocketTtsStateEngineTest, refusesBuffersOfAnotherSize) {
    Engine engine(models_, 6);
    Engine::Fp16Snapshot shortOne = engine.captureSnapshot();
    // One half removed from the first key buffer, so its length no longer matches the model's
    // state.
    shortOne.kBuffers[0].pop_back();
    try {
        engine.reset(shortOne);
        FAIL() << "accepted";
    } catch (const Engine::StateError& error) {
        EXPECT_EQ(error.kind, Engine::StateError::Kind::stateBufferMismatch);
        EXPECT_EQ(error.name, "k_cache0");
        EXPECT_EQ(error.expected, 524287);
        EXPECT_EQ(error.actual, 524288);
    }
}

TEST_F(PocketTtsStateEngineTest, refusesStateBuffersThatAreNotHalfPrecision) {
    testsupport::ModelBundleBuilder b;
    for (const char* function : {"prefill", "generate"}) {
        // Both functions declare fp32 state buffers, which the engine must refuse because it only
        // handles half-precision state.
        b.function(function).input("position", "fp32", {1}).state("k_cache0", "fp32", {1, 512, 16, 64});
        b.state("v_cache0", "fp32", {1, 512, 16, 64});
        b.op("add", {{"x", "position"}, {"y", b.floatScalar(1.0f)}}, {{"new_position", "fp32", {1}}}).output("new_position");
    }
    const auto bundle = b.write(folder_->path() / "fp32_state.mlmodelc");
    Engine engine(loadPair(bundle), 1);
    try {
        engine.resetToZero();
        FAIL() << "accepted";
    } catch (const Engine::StateError& error) {
        EXPECT_EQ(error.kind, Engine::StateError::Kind::unsupportedStateLayout);
        EXPECT_EQ(error.name, "k_cache0");
    }
    try {
        // This model has no latent_final output, so generateFrame fails on the missing output.
        engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
        FAIL() << "accepted";
    } catch (const Engine::StateError& error) {
        EXPECT_EQ(error.kind, Engine::StateError::Kind::missingOutput);
        EXPECT_EQ(error.name, "latent_final");
    }
    EXPECT_EQ(engine.position(), 0.0f) << "a failed step does not move the position";
}

class PocketTtsStateEngineBrokenOutput : public ::testing::TestWithParam<testsupport::BrokenOutputCase> {};

TEST_P(PocketTtsStateEngineBrokenOutput, failsTheFrameWithoutMovingThePosition) {
    testsupport::TemporaryDirectory folder;
    {
        // The alteration stays in force only within this block, so only the model written here is
        // broken.
        const testsupport::ScopedOutputAlteration alteration(GetParam().alteration);
        testsupport::pockettiny::writeStateModel(folder.path() / "pocket_state.mlmodelc");
    }
    Engine engine(loadPair(folder.path() / "pocket_state.mlmodelc"), 6);
    engine.resetToZero();
    EXPECT_THAT([&] { engine.generateFrame(std::vector<float>(32), std::vector<float>(32)); },
                ThrowsMessage<PocketTTSError>(StrEq(GetParam().message)));
    // Even after resetToZero, a frame that fails to read its outputs must not advance the
    // position.
    EXPECT_EQ(engine.position(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PocketTtsStateEngineBrokenOutput,
    ::testing::Values(
        testsupport::BrokenOutputCase{
            "shortLatent",
            {.name = "latent_final", .length = 4},
            "Processing failed: model output \"latent_final\" holds 4 values, expected at least 32"},
        testsupport::BrokenOutputCase{
            "integerEos",
            {.name = "is_eos", .dtype = "int32"},
            "Processing failed: model output \"is_eos\" is Int32, expected Float32 or Float16"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first 1024 floats of a layer's cache become its key buffer and the next 1024 become its
// value buffer, one position at cacheSeqLen 1. The values hold the negated inputs, so each
// expected half differs only in the sign bit. For example, -0.0 negates to +0.0, and 0x8000 ^
// 0x8000 = 0x0000.
TEST(PocketTtsFp16SnapshotTest, convertsAVoiceCacheRoundingToNearestEven) {
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 1;
    PocketTtsVoiceCacheSnapshot::LayerCache layer;
    layer.cache.assign(2048, 0.0f);
    // Under IEEE half precision, 65504 is the largest finite value, 70000 overflows to infinity
    // (0x7C00), and 2^-24 is the smallest subnormal.
    const std::vector<std::pair<float, uint16_t>> bits{{1.0f, 0x3C00},
                                                       {1.0f + 0x1p-11f, 0x3C00},        // a tie goes to even
                                                       {1.0f + 3 * 0x1p-11f, 0x3C02},    // a tie goes to even
                                                       {65504.0f, 0x7BFF},
                                                       {70000.0f, 0x7C00},
                                                       {0x1p-24f, 0x0001},
                                                       {-0.0f, 0x8000}};
    for (size_t i = 0; i < bits.size(); ++i) {
        layer.cache[i] = bits[i].first;
        layer.cache[1024 + i] = -bits[i].first;
    }
    layer.offset = 9;
    voice.layers = {layer, layer};
    const Engine::Fp16Snapshot snapshot = Engine::fp16Snapshot(voice, 2);
    for (size_t i = 0; i < bits.size(); ++i) {
        EXPECT_EQ(snapshot.kBuffers[1][i], bits[i].second) << i;
        EXPECT_EQ(snapshot.vBuffers[1][i], bits[i].second ^ 0x8000) << i;
    }
    EXPECT_EQ(snapshot.kBuffers[0][1024], 0) << "positions past the voice are zero";
    // The snapshot position comes from the layer offset (9), not from cacheSeqLen (1).
    EXPECT_EQ(snapshot.position, 9.0f);

    // 513 positions exceed the 512-position capacity.
    voice.cacheSeqLen = 513;
    EXPECT_THAT([&] { Engine::fp16Snapshot(voice, 2); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: voice snapshot seqLen 513 exceeds capacity 512")));
    voice.cacheSeqLen = 1;
    EXPECT_THAT([&] { Engine::fp16Snapshot(voice, 24); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: voice snapshot layer count 2 != model layer count 24")));
    // One float short of 2 × 1024 × cacheSeqLen gives 2047 floats in layer 1.
    voice.layers[1].cache.pop_back();
    EXPECT_THAT([&] { Engine::fp16Snapshot(voice, 2); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: voice snapshot layer 1 has 2047 floats, expected 2048")));
}

}  // namespace
}  // namespace sonalith
