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

TEST(MultiArrayFloatValues, readsEveryElementTypeInRowMajorOrder) {
    MultiArray half(std::vector<int64_t>{2}, MultiArrayDataType::Float16);
    half.setValue(0, 1.5);
    half.setValue(1, -0.25);
    EXPECT_EQ(floatValues(half), (std::vector<float>{1.5f, -0.25f}));
    MultiArray whole(std::vector<int64_t>{2}, MultiArrayDataType::Int32);
    whole.setValue(1, 7.0);
    EXPECT_EQ(floatValues(whole), (std::vector<float>{0.0f, 7.0f}));
    MultiArray wide(std::vector<int64_t>{1}, MultiArrayDataType::Double);
    wide.setValue(0, 0.1);
    EXPECT_EQ(floatValues(wide), (std::vector<float>{0.1f}));
    EXPECT_TRUE(floatValues(MultiArray()).empty());
}

TEST(MultiArrayDenseArray, countsAndCopies) {
    EXPECT_EQ(elementCount({}), 1);
    EXPECT_EQ(elementCount({2, 0, 5}), 0);
    EXPECT_EQ(elementCount({2, -1}), -1);
    EXPECT_EQ(elementCount({INT64_MAX, 2}), -1);
    const std::vector<int32_t> ids{4, 5, 6};
    const MultiArray array = denseArray(std::span<const int32_t>(ids), {1, 3});
    EXPECT_EQ(array.dataType(), MultiArrayDataType::Int32);
    EXPECT_EQ(floatValues(array), (std::vector<float>{4, 5, 6}));
}

TEST(MultiArrayFloatValues, paddedLayoutsAreReadThroughTheirStrides) {
    std::vector<float> storage{1, 99, 2, 99, 3, 99};
    const MultiArray padded = MultiArray::wrap(storage.data(), {3, 1}, MultiArrayDataType::Float32, {2, 1});
    EXPECT_EQ(floatValues(padded), (std::vector<float>{1, 2, 3}));
}

}  // namespace
}  // namespace sonalith
