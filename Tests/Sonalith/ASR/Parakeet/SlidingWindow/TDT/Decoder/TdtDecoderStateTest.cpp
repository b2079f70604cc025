/*
 * Checks how TdtDecoderState allocates, shares, resets and updates its hidden and cell arrays, and
 * how TdtDecoderV2 adjusts the config it is given. A fresh state holds two separate zeroed, dense,
 * 64-byte-aligned Float32 arrays of shape [layers, 1, 640] and no optional fields. Copies share
 * those arrays, so a reset, which zeroes them in place, is seen through every copy, while each
 * copy keeps its own optional fields. update replaces only the arrays it finds under h_out and
 * c_out. A failed allocation throws from the constructor but ends the process from make.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// Walks the flat element index, so the first wrong element stops the check and names itself.
void expectAll(const MultiArray& array, double value) {
    for (int64_t i = 0; i < array.count(); ++i) {
        ASSERT_EQ(array[i], value) << "element " << i;
    }
}

class TdtDecoderStateLayersTest : public ::testing::TestWithParam<int> {};

TEST_P(TdtDecoderStateLayersTest, freshStateHasZeroedDenseArraysAndNothingElse) {
    const int layers = GetParam();
    TdtDecoderState state = TdtDecoderState::make(layers);
    for (const MultiArray* array : {&state.hiddenState, &state.cellState}) {
        EXPECT_EQ(array->shape(), (std::vector<int64_t>{layers, 1, 640}));
        EXPECT_EQ(array->dataType(), MultiArrayDataType::Float32);
        EXPECT_TRUE(array->isDense());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(array->dataPointer()) % 64, 0u);
        expectAll(*array, 0.0);
    }
    EXPECT_FALSE(state.hiddenState.sharesStorageWith(state.cellState));
    EXPECT_FALSE(state.lastToken.has_value());
    EXPECT_FALSE(state.predictorOutput.has_value());
    EXPECT_FALSE(state.timeJump.has_value());
}

INSTANTIATE_TEST_SUITE_P(Layers, TdtDecoderStateLayersTest, ::testing::Values(1, 2));

TEST(TdtDecoderState, resetZeroesTheSameArraysThatCopiesShare) {
    TdtDecoderState state(2);
    state.hiddenState.fill(3.0);
    state.cellState.fill(4.0);
    state.lastToken = 7;
    state.predictorOutput = MultiArray(std::vector<int64_t>{1, 640, 1}, MultiArrayDataType::Float32);
    state.timeJump = -2;
    const TdtDecoderState copy = state;
    const MultiArray hiddenBefore = state.hiddenState;

    state.reset();

    EXPECT_TRUE(state.hiddenState.sharesStorageWith(hiddenBefore));
    expectAll(copy.hiddenState, 0.0);
    expectAll(copy.cellState, 0.0);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_EQ(copy.lastToken, 7);  // a copy keeps its own plain fields
}

// c_out arrives as an int64 scalar rather than an array, so only h_out replaces a state array, and
// the state takes on that array's storage.
TEST(TdtDecoderState, updateReplacesOnlyTheStatesPresent) {
    TdtDecoderState state(1);
    const MultiArray cellBefore = state.cellState;
    MultiArray newHidden(std::vector<int64_t>{1, 1, 640}, MultiArrayDataType::Float32);
    state.update(ml::DictionaryFeatureProvider({{"h_out", newHidden}, {"c_out", ml::FeatureValue::int64(3)}}));
    EXPECT_TRUE(state.hiddenState.sharesStorageWith(newHidden));
    EXPECT_TRUE(state.cellState.sharesStorageWith(cellBefore));
}

// A layer count of -1 gives an invalid shape, and the constructor lets the allocation error
// propagate.
TEST(TdtDecoderState, constructorPassesOnAllocationFailure) {
    EXPECT_THROW(TdtDecoderState(-1), ANEMemoryUtils::ANEMemoryError);
}

TEST(TdtDecoderStateDeathTest, makeStopsTheProcessWhenArraysCannotBeMade) {
    // The threadsafe style runs the death test in a freshly started child process. The dot in the
    // expected message is escaped because the message is matched as a regular expression.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(TdtDecoderState::make(-1), "Failed to allocate decoder state: Aligned array shape is invalid\\.");
}

// TdtDecoderV2 changes only blankId, to 1024, and leaves a config that already has 1024 unchanged.
TEST(TdtDecoderV2, forcesThePreviousGenerationBlank) {
    ASRConfig config;
    config.parallelChunkConcurrency = 3;
    config.encoderHiddenSize = 512;
    config.tdtConfig.maxSymbolsPerStep = 4;
    TdtDecoderV2 adapted(config);
    EXPECT_EQ(adapted.config.tdtConfig.blankId, 1024);
    ASRConfig expected = config;
    expected.tdtConfig.blankId = 1024;
    EXPECT_EQ(adapted.config, expected);

    ASRConfig already = expected;
    EXPECT_EQ(TdtDecoderV2(already).config, already);
}

// A concurrency of 0 comes out of the V2 constructor as 1.
TEST(TdtDecoderV2, raisesConcurrencyToOneWhenRebuilding) {
    ASRConfig config;
    config.parallelChunkConcurrency = 0;  // only reachable by setting the field directly
    EXPECT_EQ(TdtDecoderV2(config).config.parallelChunkConcurrency, 1);
}

}  // namespace
}  // namespace sonalith
