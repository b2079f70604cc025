/*
 * Checks the Sortformer settings and the pieces built from them. adjusted() repairs hand-made
 * values, while validate() throws on values the diarizer cannot run. The presets share the 0.08 s
 * frame but differ in chunk sizes, and isCompatible compares mel chunk, FIFO and cache sizes. The
 * feature loader cuts mel features into chunks with left and right context, and the streaming
 * state sizes its buffers from the config and empties them in cleanup().
 */
#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One adjusted() case: the hand-made config and the chunk, cache and update-period values expected
// afterwards. Fields left out keep the defaults of chunk 6, cache 188 and period 31, as the
// zeroCore row shows.
struct AdjustCase {
    const char* name;
    SortformerConfig given;
    int chunkLen;
    int spkcacheLen;
    int spkcacheUpdatePeriod;
};
void PrintTo(const AdjustCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes
class SortformerConfigAdjustTest : public ::testing::TestWithParam<AdjustCase> {};

TEST_P(SortformerConfigAdjustTest, handMadeSettingsAreAdjusted) {
    const SortformerConfig adjusted = GetParam().given.adjusted();
    EXPECT_EQ(adjusted.chunkLen, GetParam().chunkLen);
    EXPECT_EQ(adjusted.spkcacheLen, GetParam().spkcacheLen);
    EXPECT_EQ(adjusted.spkcacheUpdatePeriod, GetParam().spkcacheUpdatePeriod);
}
// A chunk below 1 is raised to 1, and a cache of 10 is raised to 16. A period of 500 is cut to
// FIFO plus chunk, 40 + 6 = 46, and a period of 2 is raised to the chunk length of 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortformerConfigAdjustTest,
    ::testing::Values(AdjustCase{"zeroCore", {.chunkLen = 0}, 1, 188, 31},
                      AdjustCase{"negativeCore", {.chunkLen = -3}, 1, 188, 31},
                      AdjustCase{"cacheBelowSilenceReserve", {.spkcacheLen = 10}, 6, 16, 31},
                      AdjustCase{"periodAboveFifoAndCore", {.spkcacheUpdatePeriod = 500}, 6, 188, 46},
                      AdjustCase{"periodBelowCore", {.spkcacheUpdatePeriod = 2}, 6, 188, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// Every preset gives 0.08 s per output frame and passes validate(). chunkMelFrames counts the
// chunk and both contexts at 8 mel frames each: fastV2's 112 is 14 frames × 8. coreFrames counts
// the chunk alone: the default's 6 frames give 48.
TEST(SortformerConfigTest, presetsShareUnitsAndDifferInChunking) {
    for (const SortformerConfig* preset :
         {&SortformerConfig::defaultPreset(), &SortformerConfig::fastV2(), &SortformerConfig::balancedV2_1(),
          &SortformerConfig::highContextV2(), &SortformerConfig::efficientV2_1()}) {
        EXPECT_FLOAT_EQ(preset->frameDurationSeconds(), 0.08f);
        EXPECT_NO_THROW(preset->validate());
    }
    EXPECT_EQ(SortformerConfig::fastV2().chunkMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::efficientV2_1().chunkMelFrames(), 264);
    EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::defaultPreset().coreFrames(), 48);
    EXPECT_EQ(SortformerConfig::balancedV2().spkcacheUpdatePeriod, 144);
    EXPECT_EQ(SortformerConfig::defaultPreset().modelVariant, ModelNames::Sortformer::Variant::fastV2_1);
}

// A different split with the same 14-frame total, 7 + 0 + 7, gives fastV2's 112 mel frames and is
// accepted as compatible.
TEST(SortformerConfigTest, compatibilityComparesMelChunkFifoAndCache) {
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
    const SortformerConfig shifted{.chunkLen = 7, .chunkLeftContext = 0, .chunkRightContext = 7};
    EXPECT_TRUE(shifted.isCompatible(SortformerConfig::fastV2()));
}

// The sum is reported without wrapping: 6 + 1 + 2147483647 = 2147483654. The limit 268435455 is
// the largest count whose eightfold still fits an int. The cache limit counts cache, FIFO, chunk
// and silence frames together, 25049 for a cache of 25000.
TEST(SortformerConfigTest, validationRefusesWhatTheDiarizerCannotRun) {
    EXPECT_THAT([] { SortformerConfig{.chunkLen = 0}.validate(); },
                ThrowsMessage<SortformerError>(StrEq("Configuration error: chunkLen must be positive (got 0)")));
    EXPECT_THROW(SortformerConfig{.chunkLeftContext = -1}.validate(), SortformerError);
    EXPECT_THROW(SortformerConfig{.spkcacheLen = 10}.validate(), SortformerError);
    // Times the subsampling factor of 8 this context would wrap the chunk's mel frames negative.
    EXPECT_THAT([] { SortformerConfig{.chunkRightContext = std::numeric_limits<int>::max()}.validate(); },
                ThrowsMessage<SortformerError>(StrEq("Configuration error: chunkLen + chunkLeftContext + chunkRightContext "
                                                     "must be at most 268435455 frames (got 2147483654)")));
    EXPECT_THROW(SortformerConfig{.predScoreThreshold = 0}.validate(), SortformerError);
    EXPECT_THAT([] { SortformerConfig{.spkcacheLen = 25000}.validate(); },
                ThrowsMessage<SortformerError>(StrEq(
                    "Configuration error: the speaker cache with its FIFO, chunk and silence frames must stay below "
                    "24999 frames (got 25049)")));
}

// Frame f's first value is f, so a chunk's first feature shows where it starts. The first chunk
// has no left context: 48 core plus 56 right-context mel frames make 104. Later chunks add 8 left
// frames for 112 and start at 48k - 8. A chunk is made only when its right context fits: 48k + 104
// <= 1000 allows k = 0..18, which is 19 chunks, and 103 frames allow none.
TEST(SortformerFeatureLoaderTest, thousandFramesGiveNineteenChunks) {
    const int frames = 1000;
    std::vector<float> features(static_cast<std::size_t>(frames) * 128);
    for (int f = 0; f < frames; ++f) features[static_cast<std::size_t>(f) * 128] = static_cast<float>(f);
    SortformerFeatureLoader loader(SortformerConfig::defaultPreset(), features, frames);
    EXPECT_EQ(loader.numChunks, 19);
    const auto first = loader.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->chunkFeatures.size(), 104u * 128u);
    EXPECT_EQ(first->chunkLength, 104);
    EXPECT_EQ(first->rightOffset, 56);
    int count = 1;
    while (auto chunk = loader.next()) {
        EXPECT_EQ(chunk->leftOffset, 8);
        EXPECT_EQ(chunk->chunkFeatures.size(), 112u * 128u);
        EXPECT_EQ(chunk->chunkFeatures[0], static_cast<float>(count * 48 - 8));
        ++count;
    }
    EXPECT_EQ(count, 19);
    EXPECT_FALSE(loader.next().has_value());

    SortformerFeatureLoader tooShort(SortformerConfig::defaultPreset(), std::vector<float>(103 * 128), 103);
    EXPECT_EQ(tooShort.numChunks, 0);
    EXPECT_FALSE(tooShort.next().has_value());
}

// A fresh state holds a 512-wide zero silence embedding and reserves cache and FIFO room for (188
// + 31) and (40 + 6) frames of that width. cleanup() empties the embedding and resets the FIFO
// length and predictions. Update results count frames as values over 4 slots: 24 give 6 and 28
// give 7.
TEST(SortformerStreamingStateTest, freshAndCleanedStates) {
    auto state = SortformerStreamingState::make(SortformerConfig::defaultPreset());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
    EXPECT_GE(state.fifo.capacity(), (40u + 6u) * 512u);
    EXPECT_FALSE(state.fifoPreds.has_value());
    state.fifoLength = 3;
    state.fifoPreds.emplace(12, 0.5f);
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.fifoPreds.has_value());

    const StreamingUpdateResult result{.confirmed = std::vector<float>(24), .tentative = std::vector<float>(28)};
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
}

}  // namespace
}  // namespace sonalith
