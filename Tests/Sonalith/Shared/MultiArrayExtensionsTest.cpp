#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

TEST(MultiArrayReset, fillsEveryElementOfAPaddedFloatArrayAndNoPadding) {
    MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 10}, MultiArrayDataType::Float32, true);
    reset(padded, 1.5);
    for (int64_t i = 0; i < padded.count(); ++i) {
        EXPECT_EQ(padded[i], 1.5) << i;
    }
    EXPECT_EQ(padded.data<float>()[10], 0.0f);
}

TEST(MultiArrayReset, truncatesForIntegerArraysAndIgnoresOtherTypes) {
    MultiArray ints(std::vector<int64_t>{4}, MultiArrayDataType::Int32);
    reset(ints, 1.5);
    EXPECT_EQ(ints[3], 1.0);
    reset(ints, -2.7);
    EXPECT_EQ(ints[0], -2.0);
    MultiArray half(std::vector<int64_t>{4}, MultiArrayDataType::Float16);
    reset(half, 3.0);
    EXPECT_EQ(half[0], 0.0);
}

TEST(MultiArrayPrefetch, acceptsEmptyAndFilledArrays) {
    prefetchToNeuralEngine(MultiArray(std::vector<int64_t>{0}, MultiArrayDataType::Float32));
    prefetchToNeuralEngine(MultiArray());
    prefetchToNeuralEngine(MultiArray(std::vector<int64_t>{2, 3}, MultiArrayDataType::Float32));
}

}  // namespace
}  // namespace sonalith
