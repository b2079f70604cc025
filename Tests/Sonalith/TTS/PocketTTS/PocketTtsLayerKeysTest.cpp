/*
 * Tests how PocketTtsLayerKeys finds the output names a step model needs: cache, position,
 * transformer and end-of-speech outputs. The names come either from discover, which reads a
 * model's declared outputs, or from the fixed names of aneKeys. modelWithOutputs builds a
 * throwaway model bundle with chosen output names and shapes. discover then runs on it with a
 * model kind, an expected layer count and a label that only shows up in error messages. Further
 * tests pin down the two number readers, trailingNumber and cacheLayerIndex, and the sortByKey
 * ordering built on them.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Support/ModelBundleBuilder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using testsupport::ModelBundleBuilder;
using LayerModelKind = PocketTtsLayerKeys::ModelKind;
using Strings = std::vector<std::string>;

// A model whose outputs have the given names and shapes; each output is a reshape of one
// small input, so the bundle stays tiny whatever the declared shapes.
std::shared_ptr<ml::Model> modelWithOutputs(const std::filesystem::path& folder,
                                            const std::vector<std::pair<std::string, std::vector<int64_t>>>& outputs) {
    // The bundle has one fp32 input "x" of shape {1}, and every output is derived from it.
    ModelBundleBuilder builder;
    builder.input("x", "fp32", {1});
    for (const auto& [name, shape] : outputs) {
        // builder.ints takes int32 values, so shapes are narrowed here; every shape used in these
        // tests fits.
        std::vector<int32_t> dims(shape.begin(), shape.end());
        int64_t count = 1;
        // count is the element total of the shape: {2, 1, 512, 16, 64} gives 2097152, {1, 1, 1024}
        // gives 1024.
        for (int64_t d : shape) count *= d;
        // Suffixing the intermediate with "_flat" keeps the op names of different outputs apart
        // within the same bundle.
        builder.op("tile", {{"x", "x"}, {"reps", builder.ints({static_cast<int32_t>(count)})}}, {{name + "_flat", "fp32", {count}}})
            .op("reshape", {{"x", name + "_flat"}, {"shape", builder.ints(dims)}}, {{name, "fp32", shape}})
            .output(name);
    }
    // Every call in a test writes to the same "m.mlmodelc" path under the given folder.
    return ml::Model::load(builder.write(folder / "m.mlmodelc"));
}

// Shape shared by every cache output in the first test; "ignored" has a different third dimension,
// 256.
const std::vector<int64_t> cache{2, 1, 512, 16, 64};

class PocketTtsLayerKeysTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory directory;
};

// The outputs are listed out of order on purpose, so the expected lists can only come from
// discover's own sorting.
TEST_F(PocketTtsLayerKeysTest, ordersCachesByLayerAndPositionsByNumber) {
    const auto model = modelWithOutputs(directory.path(), {{"new_cache_5_a", cache},
                                                           {"pos2", {1}},
                                                           {"new_cache_1_a", cache},
                                                           {"out", {1, 1, 1024}},
                                                           {"pos0", {1}},
                                                           {"new_cache_3_a", cache},
                                                           {"eos", {1, 1, 1}},
                                                           {"pos1", {1}},
                                                           {"ignored", {2, 1, 256, 16, 64}}});
    // With flowLM and 3 layers, the three "new_cache_*" outputs fill the layer count exactly, and
    // each "pos*" output has a matching cache. vCacheKeys stays empty because discovered models
    // fill only cacheKeys.
    const auto flow = PocketTtsLayerKeys::discover(*model, LayerModelKind::flowLM, 3, "flowlm_step");
    EXPECT_EQ(flow.cacheKeys, (Strings{"new_cache_1_a", "new_cache_3_a", "new_cache_5_a"}));
    EXPECT_EQ(flow.positionKeys, (Strings{"pos0", "pos1", "pos2"}));
    EXPECT_FALSE(flow.vCacheKeys.has_value());
    EXPECT_EQ(flow.transformerOut, "out");
    EXPECT_EQ(flow.eosLogit, "eos");
    // The same model read as cond leaves transformerOut and eosLogit unset even though "out" and
    // "eos" exist, so these outputs matter only to flowLM.
    const auto cond = PocketTtsLayerKeys::discover(*model, LayerModelKind::cond, 3, "cond_prefill");
    EXPECT_FALSE(cond.transformerOut.has_value());
    EXPECT_FALSE(cond.eosLogit.has_value());
}

TEST_F(PocketTtsLayerKeysTest, reportsMissingOutputsInStepOrder) {
    // One cache, one position and a transformer output "o", but no end-of-speech output.
    const auto noEos = modelWithOutputs(directory.path(), {{"new_cache_1_a", cache}, {"p0", {1}}, {"o", {1, 1, 1024}}});
    // For flowLM, the message reports which of the two flowLM-only outputs were found, here
    // transformer but not eos.
    EXPECT_THAT([&] { PocketTtsLayerKeys::discover(*noEos, LayerModelKind::flowLM, 1, "flowlm_step"); },
                ::testing::ThrowsMessage<PocketTtsLayerKeys::DiscoveryError>(
                    ::testing::StrEq("PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)")));
    // The cache count is checked against the layer count passed in, 6 against the one cache
    // present, before the flowLM outputs are even needed.
    EXPECT_THAT([&] { PocketTtsLayerKeys::discover(*noEos, LayerModelKind::cond, 6, "cond_prefill"); },
                ::testing::ThrowsMessage<PocketTtsLayerKeys::DiscoveryError>(::testing::StrEq(
                    "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 1")));
    // Two caches match the layer count of 2, but only one position output exists, so the mismatch
    // between cache and position counts is reported.
    const auto fewPositions = modelWithOutputs(directory.path(), {{"new_cache_1_a", cache}, {"new_cache_3_a", cache}, {"p0", {1}}});
    EXPECT_THAT([&] { PocketTtsLayerKeys::discover(*fewPositions, LayerModelKind::cond, 2, "cond_prefill"); },
                ::testing::ThrowsMessage<PocketTtsLayerKeys::DiscoveryError>(::testing::StrEq(
                    "PocketTTS layer-key discovery on cond_prefill: 2 cache outputs but 1 position outputs")));
}

// Names with a number come first in numeric order, so "pos9" precedes "pos10" although text order
// would not. Numbered names with equal numbers ("pos9", "x9") keep text order, and names without a
// number follow alphabetically.
TEST(PocketTtsLayerKeysNamesTest, sortsByNumberThenText) {
    Strings positions{"pos10", "zeta", "pos9", "alpha", "x9"};
    PocketTtsLayerKeys::sortByKey(positions, &PocketTtsLayerKeys::trailingNumber);
    EXPECT_EQ(positions, (Strings{"pos9", "x9", "pos10", "alpha", "zeta"}));
    Strings caches{"new_cache_7", "new_cache_4_b", "new_cache_3_b", "new_cache_2_x"};
    // "new_cache_7" has no layer index, as the parameter cases show, so it sorts after every name
    // that has one.
    PocketTtsLayerKeys::sortByKey(caches, &PocketTtsLayerKeys::cacheLayerIndex);
    EXPECT_EQ(caches, (Strings{"new_cache_2_x", "new_cache_3_b", "new_cache_4_b", "new_cache_7"}));
}

// name becomes the generated test name; trailing and layer are the expected results of the two
// readers, with nullopt meaning "no number".
struct NumberCase {
    const char* name;
    std::string text;
    std::optional<int64_t> trailing;
    std::optional<int64_t> layer;
};

class PocketTtsLayerKeysNumberTest : public ::testing::TestWithParam<NumberCase> {};

// Both readers run on the same text, so each case states how a name reads as a position and how it
// reads as a cache.
TEST_P(PocketTtsLayerKeysNumberTest, readsTheNumbers) {
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(GetParam().text), GetParam().trailing);
    EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(GetParam().text), GetParam().layer);
}

// Only ASCII digits count (the fullwidth one does not), leading zeros are dropped, and a number
// past int64 gives nullopt. cacheLayerIndex needs "new_cache_<digits>_": 1 and 2 both give layer 0
// and 5 gives layer 2, while "new_cache_7" has no closing underscore, so it yields only a trailing
// 7.
INSTANTIATE_TEST_SUITE_P(
    Names, PocketTtsLayerKeysNumberTest,
    ::testing::Values(NumberCase{"positionTwelve", "new_position12", 12, std::nullopt},
                      NumberCase{"leadingZeros", "position_007", 7, std::nullopt},
                      NumberCase{"noNumber", "position", std::nullopt, std::nullopt},
                      NumberCase{"fullwidthDigit", "pos\uff11", std::nullopt, std::nullopt},
                      NumberCase{"tooLarge", "p99999999999999999999", std::nullopt, std::nullopt},
                      NumberCase{"cacheOne", "new_cache_1_x", std::nullopt, 0},
                      NumberCase{"cacheTwo", "new_cache_2_x", std::nullopt, 0},
                      NumberCase{"cacheFive", "new_cache_5_x", std::nullopt, 2},
                      NumberCase{"cacheNoUnderscore", "new_cache_7", 7, std::nullopt},
                      NumberCase{"cacheEmptyNumber", "new_cache__x", std::nullopt, std::nullopt},
                      NumberCase{"cacheNotANumber", "new_cache_a1_x", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// aneKeys numbers its names from 0 and keeps separate k and v cache lists; the flowLM kind also
// sets "transformer_out" and "is_eos".
TEST(PocketTtsLayerKeysAneTest, usesTheFixedNames) {
    const auto flow = PocketTtsLayerKeys::aneKeys(2, LayerModelKind::flowLM);
    EXPECT_EQ(flow.cacheKeys, (Strings{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(flow.vCacheKeys, (Strings{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(flow.positionKeys, (Strings{"new_position0", "new_position1"}));
    EXPECT_EQ(flow.transformerOut, "transformer_out");
    EXPECT_EQ(flow.eosLogit, "is_eos");
    // With zero layers every list is empty, but vCacheKeys is still present. That marks ANE key
    // sets apart from discovered ones, where vCacheKeys is absent.
    const auto none = PocketTtsLayerKeys::aneKeys(0, LayerModelKind::cond);
    EXPECT_TRUE(none.cacheKeys.empty());
    ASSERT_TRUE(none.vCacheKeys.has_value());
    EXPECT_TRUE(none.vCacheKeys->empty());
    EXPECT_FALSE(none.transformerOut.has_value());
}

}  // namespace
}  // namespace sonalith
