/*
 * Checks ZeroCopyFeatureProvider and ZeroCopyDiarizerFeatureProvider, which pass ml::MultiArray
 * features on to another consumer without copying their storage. A provider serves exactly the
 * names it was built with. chain takes one feature from a provider's output and serves it under a
 * new input name while sharing storage. The diarizer variant also carries extra features along,
 * and batchProvider builds one provider for each waveform and mask pair.
 */
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ml::FeatureValue;
using ml::MultiArray;
using ml::MultiArrayDataType;

// A three-element Float32 array, used wherever any array will do.
MultiArray vector3() {
    return MultiArray(std::vector<int64_t>{3}, MultiArrayDataType::Float32);
}

TEST(ZeroCopyFeatureProvider, servesExactlyItsNames) {
    MultiArray array = vector3();
    ZeroCopyFeatureProvider provider({{"audio", array}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"audio"}));
    // Names must match exactly; a trailing space finds nothing.
    EXPECT_FALSE(provider.featureValue("audio ").has_value());
    array.setValue(1, 2.0);  // a later write is seen: the provider holds the array, not a copy
    EXPECT_EQ((*provider.featureValue("audio")->multiArrayValue())[1], 2.0);
}

TEST(ZeroCopyFeatureProvider, chainsOneOutputToTheNextInputWithoutCopying) {
    MultiArray encoded = vector3();
    ml::DictionaryFeatureProvider output({{"encoder", encoded}, {"length", FeatureValue::int64(3)}});
    auto chained = ZeroCopyFeatureProvider::chain(output, "encoder", "encoder_output");
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"encoder_output"}));
    EXPECT_TRUE(chained->featureValue("encoder_output")->multiArrayValue()->sharesStorageWith(encoded));
    // A missing output name gives no provider, not an empty one.
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(output, "missing", "x").has_value());
}

// The extra feature called "input" is replaced by the chained embedding, while "mask" is kept.
TEST(ZeroCopyDiarizerFeatureProvider, chainKeepsAdditionalFeaturesAndReplacesTheInputName) {
    MultiArray embedding = vector3();
    MultiArray stale = vector3();
    ml::DictionaryFeatureProvider output({{"embedding", embedding}});
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(output, "embedding", "input",
                                                          {{"input", stale}, {"mask", FeatureValue::int64(1)}});
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input", "mask"}));
    EXPECT_TRUE(chained->featureValue("input")->multiArrayValue()->sharesStorageWith(embedding));
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(output, "nothing", "input").has_value());
}

// Three waveforms and two masks give two providers; provider i pairs waveforms[i] with masks[i].
TEST(ZeroCopyDiarizerFeatureProvider, batchPairsUpToTheShorterList) {
    std::vector<MultiArray> waveforms{vector3(), vector3(), vector3()};
    std::vector<MultiArray> masks{vector3(), vector3()};
    auto providers = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[1].featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_TRUE(providers[1].featureValue("waveform")->multiArrayValue()->sharesStorageWith(waveforms[1]));
    EXPECT_TRUE(providers[1].featureValue("mask")->multiArrayValue()->sharesStorageWith(masks[1]));
}

}  // namespace
}  // namespace sonalith
