/*
 * Tests the key/value cache helpers of the Pocket TTS synthesizer and the glue around its Mimi
 * decoder. Snapshots from the local helper are first checked for fit, then placed into the
 * combined or the split key/value layout. Cloning, block prefill, voice conditioning, Mimi state
 * pairing, initial-state loading and decode failures are driven through tiny generated models.
 * PocketTtsTinyModelTest writes and loads the cond and mimi models once per suite and shares them
 * across its tests. Extra models for single tests are written into the same folder.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Support/ModelBundleBuilder.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/PocketTtsFiles.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/PocketTtsTinyModels.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using ml::MultiArray;
using ml::MultiArrayDataType;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace Synth = PocketTtsSynthesizer;

// Builds layers layers of seqLen × 2048 floats, minus floatsShort, where float k holds k mod 1000
// plus the layer index so layers can be told apart. Offset is seqLen + 3 so it differs from the
// length. For example, snapshot(2, 3, 1) gives two layers of 6143 floats.
PocketTtsVoiceCacheSnapshot snapshot(int64_t layers, int64_t seqLen, int64_t floatsShort = 0) {
    PocketTtsVoiceCacheSnapshot result;
    result.cacheSeqLen = seqLen;
    for (int64_t i = 0; i < layers; ++i) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.resize(static_cast<size_t>(seqLen * 2048 - floatsShort));
        for (size_t k = 0; k < layer.cache.size(); ++k) layer.cache[k] = static_cast<float>(k % 1000) + static_cast<float>(i);
        layer.offset = seqLen + 3;
        result.layers.push_back(std::move(layer));
    }
    return result;
}

struct SnapshotCase {
    const char* name;
    std::function<PocketTtsVoiceCacheSnapshot()> snapshot;  // made when the test runs
    int64_t layers;
    std::string message;
};

class PocketTtsSnapshotCheckTest : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(PocketTtsSnapshotCheckTest, refusesSnapshotsThatDoNotFit) {
    const PocketTtsVoiceCacheSnapshot voice = GetParam().snapshot();
    EXPECT_THAT([&] { Synth::kvCacheStateFromSnapshot(voice, GetParam().layers, false); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: " + GetParam().message)));
}

// Three misfits: a wrong layer count, a length past the 512-position capacity, and a layer one
// float short (3 × 2048 = 6144 expected, 6143 given).
INSTANTIATE_TEST_SUITE_P(
    Snapshots, PocketTtsSnapshotCheckTest,
    ::testing::Values(SnapshotCase{"layerCount", [] { return snapshot(6, 1); }, 24,
                                   "voice snapshot layer count 6 != model layer count 24"},
                      SnapshotCase{"tooLong", [] { return snapshot(1, 513); }, 1,
                                   "voice snapshot seqLen 513 exceeds model capacity 512"},
                      SnapshotCase{"layerShort", [] { return snapshot(2, 3, 1); }, 2,
                                   "voice snapshot layer 0 has 6143 floats, expected 6144"}),
    [](const auto& info) { return std::string(info.param.name); });

// 524288 = 512 × 16 × 64 floats per half. A combined layer cache holds keys then values (2 ×
// 524288), while the split layout keeps the same two halves in caches and vCaches.
TEST(PocketTtsKVCacheTest, placesASnapshotTheSameWayInBothLayouts) {
    const PocketTtsVoiceCacheSnapshot voice = snapshot(2, 512);
    const auto combined = Synth::kvCacheStateFromSnapshot(voice, 2, false);
    const auto split = Synth::kvCacheStateFromSnapshot(voice, 2, true);
    ASSERT_TRUE(split.vCaches.has_value());
    EXPECT_FALSE(combined.vCaches.has_value());
    const auto keys = PocketTtsArrays::readFloats(combined.caches[1], 2 * 524288);
    const auto splitKeys = PocketTtsArrays::readFloats(split.caches[1], 524288);
    const auto splitValues = PocketTtsArrays::readFloats((*split.vCaches)[1], 524288);
    EXPECT_EQ(std::vector<float>(keys.begin(), keys.begin() + 524288), splitKeys);
    EXPECT_EQ(std::vector<float>(keys.begin() + 524288, keys.end()), splitValues);
    // The second half of a layer's snapshot floats are the values, so value element 7 of layer 1
    // is snapshot float 524288 + 7.
    EXPECT_EQ(splitValues[7], voice.layers[1].cache[524288 + 7]);
    // Positions take the layer offset, 512 + 3 = 515, not cacheSeqLen 512.
    EXPECT_EQ(combined.positions[1][0], 515.0) << "the offset, not the length";

    // With seqLen 2 a layer has 4096 floats, and its values start at float 2048. Value element
    // 2047 is therefore snapshot float 4095, and element 2048, the first of position 2, is never
    // written.
    const auto shortVoice = Synth::kvCacheStateFromSnapshot(snapshot(1, 2), 1, true);
    const auto values = PocketTtsArrays::readFloats((*shortVoice.vCaches)[0], 524288);
    EXPECT_EQ(values[2047], snapshot(1, 2).layers[0].cache[4095]);
    EXPECT_EQ(values[2048], 0.0f) << "positions past the snapshot stay zero";
}

// A record full of half-precision model outputs is cloned in its own element type, and the
// clone is independent of the source.
TEST(PocketTtsKVCacheTest, clonesHalfPrecisionOutputsIndependently) {
    Synth::KVCacheState state;
    MultiArray half({2, 1, 512, 16, 64}, MultiArrayDataType::Float16);
    // Index 524288 + 5 lies in the second slice of the leading dimension of size 2; 2.5 is exact
    // in half precision.
    half.setValue(int64_t{524288 + 5}, 2.5);
    state.caches.push_back(half);
    state.positions.push_back(PocketTtsArrays::float32Array({1}, std::vector<float>{4.0f}));
    auto copy = Synth::cloneKVCacheState(state);
    EXPECT_EQ(copy.caches[0].dataType(), MultiArrayDataType::Float16);
    EXPECT_EQ(copy.caches[0][524288 + 5], 2.5);
    EXPECT_FALSE(copy.vCaches.has_value());
    copy.caches[0].data<uint16_t>()[0] = 0x3C00;  // 1.0 in the copy only
    // The source still reads zero at element 0, so writing the copy did not touch the source's
    // storage.
    EXPECT_EQ(state.caches[0][0], 0.0);
    EXPECT_EQ(copy.positions[0][0], 4.0);
}

class PocketTtsTinyModelTest : public ::testing::Test {
protected:
    // Writes and loads the tiny cond prefill and Mimi models once for every test of the suite.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::pockettiny::writeCondPrefill(folder_->path() / "cond.mlmodelc");
        testsupport::pockettiny::writeMimiDecoder(folder_->path() / "mimi.mlmodelc");
        cond_ = ml::Model::load(folder_->path() / "cond.mlmodelc");
        mimi_ = ml::Model::load(folder_->path() / "mimi.mlmodelc");
    }
    // Releases the models before removing the folder they were loaded from.
    static void TearDownTestSuite() {
        cond_.reset();
        mimi_.reset();
        folder_.reset();
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> folder_;
    static inline std::shared_ptr<ml::Model> cond_;
    static inline std::shared_ptr<ml::Model> mimi_;
};

TEST_F(PocketTtsTinyModelTest, prefillsInBlocksOf256Tokens) {
    // A block model that records each call: position <- position × 1000 + valid_len.
    testsupport::ModelBundleBuilder b;
    b.input("conditioning", "fp32", {1, 256, 1024}).input("valid_len", "fp32", {1}).input("cache0", "fp32", {2, 1, 512, 16, 64}).input("position0", "fp32", {1});
    b.op("mul", {{"x", "position0"}, {"y", b.floatScalar(1000.0f)}}, {{"scaled", "fp32", {1}}})
        .op("add", {{"x", "scaled"}, {"y", "valid_len"}}, {{"p", "fp32", {1}}})
        .op("identity", {{"x", "cache0"}}, {{"c", "fp32", {2, 1, 512, 16, 64}}})
        .output("c")
        .output("p");
    const auto counter = ml::Model::load(b.write(folder_->path() / "counter.mlmodelc"));
    const PocketTtsLayerKeys keys{{"c"}, std::nullopt, {"p"}, std::nullopt, std::nullopt};
    // Prefill consumes up to 256 tokens per block. 256 tokens make one call: 0 × 1000 + 256 = 256.
    // 257 make a full block then 1 token: 256 × 1000 + 1 = 256001. 300 give 256 × 1000 + 44 =
    // 256044, and 0 tokens run no block and leave position 0.
    for (const auto& [tokens, position] : std::vector<std::pair<int64_t, double>>{{256, 256}, {257, 256001}, {300, 256044}, {0, 0}}) {
        // A fresh one-layer combined state for each case, so every position starts at 0.
        auto state = Synth::emptyKVCacheState(1, false);
        Synth::runCondPrefill(std::vector<float>(static_cast<size_t>(tokens) * 1024, 0.5f), tokens, state, *counter, keys);
        EXPECT_EQ(state.positions[0][0], position) << tokens << " tokens";
    }
}

// Six layers whose fourth position key names no output. Prefill throws at layer 3, but layers 0 to
// 2 already hold their new caches and positions, so a failure leaves the state partly updated.
TEST_F(PocketTtsTinyModelTest, aMissingOutputLeavesTheEarlierLayersUpdated) {
    PocketTtsLayerKeys layerKeys;
    for (int i = 0; i < 6; ++i) {
        layerKeys.cacheKeys.push_back("new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign_2");
        layerKeys.positionKeys.push_back(i == 3 ? "var_gone" : "var_" + std::to_string(std::vector<int>{9, 23, 87, 101, 245, 1002}[static_cast<size_t>(i)]));
    }
    auto state = Synth::emptyKVCacheState(6, false);
    EXPECT_THAT([&] { Synth::runCondPrefill(std::vector<float>(1024, 1.0f), 1, state, *cond_, layerKeys); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: Missing cond_prefill position output: var_gone")));
    EXPECT_EQ(state.caches[2][0], 3.0) << "layer 2 took its new cache (f = 3 times element 0)";
    EXPECT_EQ(state.caches[3][0], 0.0);
    EXPECT_EQ(state.positions[2][0], 1.0);
    EXPECT_EQ(state.positions[3][0], 0.0);
}

// A non-empty prompt needs a bos_before_voice vector of exactly 1024 floats and a prompt of at
// least 1024 values; an empty prompt needs neither.
TEST_F(PocketTtsTinyModelTest, aClonedVoiceNeedsBosBeforeVoice) {
    const auto keys = PocketTtsLayerKeys::discover(*cond_, PocketTtsLayerKeys::ModelKind::cond, 6, "cond_prefill");
    const Synth::ConditioningModels models{cond_.get(), &keys, cond_.get(), &keys, true};
    const PocketTtsVoiceData cloned(std::vector<float>(2048, 0.5f), 2, std::nullopt);
    EXPECT_THAT([&] { Synth::voiceKVCache(cloned, std::nullopt, models); },
                ThrowsMessage<PocketTTSError>(StrEq(
                    "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download "
                    "the language pack to get constants_bin/bos_before_voice.bin (added in the Sonalith #592 fix).")));
    EXPECT_THAT([&] { Synth::voiceKVCache(cloned, std::vector<float>(1023), models); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: bos_before_voice has 1023 floats, expected 1024")));
    const PocketTtsVoiceData truncated(std::vector<float>(1000, 0.5f), 1, std::nullopt);
    EXPECT_THAT([&] { Synth::voiceKVCache(truncated, std::vector<float>(1024), models); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: voice prompt holds 1000 values, expected at least 1024")));
    const PocketTtsVoiceData empty({}, 0, std::nullopt);
    EXPECT_EQ(Synth::voiceKVCache(empty, std::nullopt, models).positions[0][0], 0.0) << "no prompt needs no bos";
    std::vector<float> bos(1024, 0.0f);
    bos[0] = 0.25f;
    const auto state = Synth::voiceKVCache(cloned, bos, models);
    // Three 1024-wide rows were prefilled, the bos row and the two rows of the 2048-float prompt,
    // so each layer's position ends at 3.
    EXPECT_EQ(state.positions[5][0], 3.0);
    EXPECT_EQ(state.caches[1][0], 2.0 * 1.25) << "layer 1: f = 2 times (0.25 + 0.5 + 0.5)";
}

// Discovery takes the audio output and pairs each of the 24 state inputs with an output. An output
// of equal name wins, as for attn0_cache; otherwise outputs of the same shape are taken in order
// of their trailing number.
TEST_F(PocketTtsTinyModelTest, pairsMimiStatesByNameThenByShapeAndNumber) {
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*mimi_);
    EXPECT_EQ(keys.audioOutput, "var_1930");
    std::map<std::string, std::string> pairs;
    for (const auto& pair : keys.stateMapping) pairs[pair.input] = pair.output;
    EXPECT_EQ(pairs.size(), 24u);
    // Inputs of one shape take the outputs in the order of their trailing numbers: 3, 12, 40.
    EXPECT_EQ(pairs["res0_conv0_prev"], "var_3");
    EXPECT_EQ(pairs["res0_conv1_prev"], "var_12");
    EXPECT_EQ(pairs["res1_conv0_prev"], "var_40");
    EXPECT_EQ(pairs["attn0_offset"], "var_91");
    EXPECT_EQ(pairs["attn1_offset"], "var_120");
    EXPECT_EQ(pairs["attn0_cache"], "attn0_cache");
    // upsample_partial comes first in the mapping; it is also the tensor named when a decode step
    // gets an empty state.
    EXPECT_EQ(keys.stateMapping.front().input, "upsample_partial");
    EXPECT_EQ(keys.stateShapes.at("res0_conv0_prev"), (std::vector<int64_t>{1, 4, 3}));
}

// Two discovery failures: a model with no [1, 1, 1920] output, and one whose state input
// conv0_prev finds no output of its shape [1, 4, 3].
TEST_F(PocketTtsTinyModelTest, refusesAMimiDecoderThatDoesNotPair) {
    testsupport::ModelBundleBuilder noAudio;
    noAudio.input("latent", "fp32", {1, 32}).op("identity", {{"x", "latent"}}, {{"y", "fp32", {1, 32}}}).output("y");
    const auto first = ml::Model::load(noAudio.write(folder_->path() / "noaudio.mlmodelc"));
    EXPECT_THAT([&] { PocketTtsMimiKeys::discover(*first); },
                ThrowsMessage<PocketTtsMimiKeys::DiscoveryError>(StrEq("PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output")));
    testsupport::ModelBundleBuilder unmatched;
    unmatched.input("latent", "fp32", {1, 32}).input("conv0_prev", "fp32", {1, 4, 3});
    // Tiling by 60 turns the 32 latent values into 1920 = 32 × 60, reshaped to the audio shape.
    // var_5 has the state's shape but is not marked as an output, so it cannot pair.
    unmatched.op("tile", {{"x", "latent"}, {"reps", unmatched.ints({1, 60})}}, {{"t", "fp32", {1, 1920}}})
        .op("reshape", {{"x", "t"}, {"shape", unmatched.ints({1, 1, 1920})}}, {{"audio", "fp32", {1, 1, 1920}}})
        .op("identity", {{"x", "conv0_prev"}}, {{"var_5", "fp32", {1, 4, 3}}})
        .output("audio");
    const auto second = ml::Model::load(unmatched.write(folder_->path() / "unmatched.mlmodelc"));
    EXPECT_THAT([&] { PocketTtsMimiKeys::discover(*second); },
                ThrowsMessage<PocketTtsMimiKeys::DiscoveryError>(
                    StrEq("PocketTTS Mimi decoder: no output of shape [1, 4, 3] for state input 'conv0_prev'")));
}

// A state tensor is read from constants_bin/mimi_init_state/<name>.bin when the file holds the
// shape's count of floats. Here a short file (3 of 4) and a missing one give zeros, and the
// zero-sized shape {1, 0, 3} gives an empty tensor whatever its file holds.
TEST_F(PocketTtsTinyModelTest, startsTheMimiStateFromFilesOfTheRightSize) {
    testsupport::TemporaryDirectory root;
    const fs::path folder = root.path() / "constants_bin" / "mimi_init_state";
    testsupport::writeFile(folder / "exact.bin", testsupport::floatBytes({1, 2, 3, 4}));
    testsupport::writeFile(folder / "short.bin", testsupport::floatBytes({1, 2, 3}));
    PocketTtsMimiKeys keys;
    keys.stateShapes = {{"exact", {1, 4}}, {"short", {1, 4}}, {"missing", {2}}, {"empty", {1, 0, 3}}};
    testsupport::writeFile(folder / "empty.bin", "garbage");
    const auto state = Synth::loadMimiInitialState(root.path(), keys);
    EXPECT_EQ(state.tensors.at("exact")[3], 4.0);
    EXPECT_EQ(state.tensors.at("short")[0], 0.0);
    EXPECT_EQ(state.tensors.at("missing")[1], 0.0);
    EXPECT_EQ(state.tensors.at("empty").count(), 0);
}

// An empty MimiState lacks every tensor the keys name, so the step throws naming upsample_partial
// before the model runs.
TEST_F(PocketTtsTinyModelTest, aDecodeStepWithoutItsStateFailsBeforeTheModelRuns) {
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*mimi_);
    Synth::MimiState state;
    EXPECT_THAT([&] { Synth::runMimiDecoder(std::vector<float>(32, 0.0f), state, *mimi_, keys); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: Mimi state missing tensor 'upsample_partial'")));
}

// A latent gone to NaN would have been written out as silence.
TEST_F(PocketTtsTinyModelTest, audioThatIsNotFiniteFailsTheDecodeStep) {
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*mimi_);
    testsupport::TemporaryDirectory noFiles;
    // With no files every initial state tensor is zero, so only the NaN latent can make the audio
    // non-finite.
    Synth::MimiState state = Synth::loadMimiInitialState(noFiles.path(), keys);
    std::vector<float> latent(32, 0.0f);
    latent[0] = testsupport::kNaNFloat;
    EXPECT_THAT([&] { Synth::runMimiDecoder(latent, state, *mimi_, keys); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: Mimi audio output: sample 0 is not a finite number")));
}

}  // namespace
}  // namespace sonalith
