/*
 * Exercises the helpers built on multi-arrays. reset fills elements according to the element type,
 * and prefetchToNeuralEngine accepts any array. floatValues flattens any element type to floats in
 * row-major order, reading through the strides. elementCount, denseArray and exactDenseArray size
 * arrays and build them from spans. copyFrame and frameStep read one frame of a [1, channels,
 * frames] array. Several cases wrap hand-made storage with explicit strides and fill the padding
 * with markers such as 99 or -1, so a read that ignored the strides would pick those markers up.
 */
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include "Platform/ModelRuntime/ModelError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(MultiArrayReset, fillsEveryElementOfAPaddedFloatArrayAndNoPadding) {
    // With padding requested, rows are wider than 10 elements, so raw slot 10 is padding. It stays
    // 0 after the reset, which shows reset writes only the 20 logical elements.
    MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 10}, MultiArrayDataType::Float32, true);
    reset(padded, 1.5);
    for (int64_t i = 0; i < padded.count(); ++i) {
        EXPECT_EQ(padded[i], 1.5) << i;
    }
    EXPECT_EQ(padded.data<float>()[10], 0.0f);
}

TEST(MultiArrayReset, truncatesForIntegerArraysAndIgnoresOtherTypes) {
    MultiArray ints(std::vector<int64_t>{4}, MultiArrayDataType::Int32);
    // Integer arrays take the value truncated toward zero: 1.5 becomes 1 and -2.7 becomes -2.
    reset(ints, 1.5);
    EXPECT_EQ(ints[3], 1.0);
    reset(ints, -2.7);
    EXPECT_EQ(ints[0], -2.0);
    MultiArray half(std::vector<int64_t>{4}, MultiArrayDataType::Float16);
    // A Float16 array is left untouched by reset, so its element still reads 0.
    reset(half, 3.0);
    EXPECT_EQ(half[0], 0.0);
}

TEST(MultiArrayPrefetch, acceptsEmptyAndFilledArrays) {
    // None of these arrays, including the zero-length one and the default one, may throw; there is
    // nothing else to assert.
    prefetchToNeuralEngine(MultiArray(std::vector<int64_t>{0}, MultiArrayDataType::Float32));
    prefetchToNeuralEngine(MultiArray());
    prefetchToNeuralEngine(MultiArray(std::vector<int64_t>{2, 3}, MultiArrayDataType::Float32));
}

TEST(MultiArrayFloatValues, readsEveryElementTypeInRowMajorOrder) {
    MultiArray half(std::vector<int64_t>{2}, MultiArrayDataType::Float16);
    // 1.5 and -0.25 are exact in half precision, so the comparison can be exact. The Double 0.1
    // comes back as 0.1f, its rounding to float.
    half.setValue(0, 1.5);
    half.setValue(1, -0.25);
    EXPECT_EQ(floatValues(half), (std::vector<float>{1.5f, -0.25f}));
    MultiArray whole(std::vector<int64_t>{2}, MultiArrayDataType::Int32);
    whole.setValue(1, 7.0);
    EXPECT_EQ(floatValues(whole), (std::vector<float>{0.0f, 7.0f}));
    MultiArray wide(std::vector<int64_t>{1}, MultiArrayDataType::Double);
    wide.setValue(0, 0.1);
    EXPECT_EQ(floatValues(wide), (std::vector<float>{0.1f}));
    // A default array yields an empty vector.
    EXPECT_TRUE(floatValues(MultiArray()).empty());
}

TEST(MultiArrayDenseArray, countsAndCopies) {
    // elementCount multiplies the dimensions. No dimensions give 1 and a zero dimension gives 0. A
    // negative dimension, or a product past INT64_MAX, gives -1.
    EXPECT_EQ(elementCount({}), 1);
    EXPECT_EQ(elementCount({2, 0, 5}), 0);
    EXPECT_EQ(elementCount({2, -1}), -1);
    EXPECT_EQ(elementCount({INT64_MAX, 2}), -1);
    const std::vector<int32_t> ids{4, 5, 6};
    // denseArray copies the int32 span into a new Int32 array of the given shape.
    const MultiArray array = denseArray(std::span<const int32_t>(ids), {1, 3});
    EXPECT_EQ(array.dataType(), MultiArrayDataType::Int32);
    EXPECT_EQ(floatValues(array), (std::vector<float>{4, 5, 6}));
}

TEST(MultiArrayFloatValues, paddedLayoutsAreReadThroughTheirStrides) {
    std::vector<float> storage{1, 99, 2, 99, 3, 99};
    // Strides {2, 1} over shape {3, 1} step over every other float. The 99s are therefore never
    // read, and only 1, 2 and 3 are.
    const MultiArray padded = MultiArray::wrap(storage.data(), {3, 1}, MultiArrayDataType::Float32, {2, 1});
    EXPECT_EQ(floatValues(padded), (std::vector<float>{1, 2, 3}));
}

TEST(MultiArrayDenseArray, exactCountsOnlyWithTheCallersError) {
    const std::vector<float> values{1, 2, 3};
    // exactDenseArray calls the caller's function with the shape's element count when that count
    // differs from the span's size. Here the shape gives 2*2 = 4 against 3 values, so the message
    // is "holds 4".
    const auto mismatch = [](int64_t shapeCount) { return std::length_error("holds " + std::to_string(shapeCount)); };
    EXPECT_EQ(floatValues(exactDenseArray(std::span<const float>(values), {3, 1}, mismatch)), values);
    EXPECT_THAT([&] { (void)exactDenseArray(std::span<const float>(values), {2, 2}, mismatch); },
                ThrowsMessage<std::length_error>(StrEq("holds 4")));
}

// Frames of [1, channels, frames] arrays, padded so that no row is dense.
TEST(MultiArrayCopyFrame, readsOneFrameThroughTheStridesInAnyElementType) {
    // With strides {12, 4, 1}, each channel row spans 4 floats: 2 frames followed by 2 slots of -1
    // padding. Frame f of channel c sits at 4c + f.
    std::vector<float> storage{10, 11, -1, -1, 20, 21, -1, -1, 30, 31, -1, -1};
    const MultiArray padded = MultiArray::wrap(storage.data(), {1, 3, 2}, MultiArrayDataType::Float32, {12, 4, 1});
    std::vector<float> frame(3);
    // copyFrame takes a frame index and a channel count. Frame 1 over 3 channels reads 11, 21 and
    // 31.
    copyFrame(padded, 1, 3, frame.data());
    EXPECT_EQ(frame, (std::vector<float>{11, 21, 31}));
    // A width of 2 writes only the first two slots, so the 31 left from the previous call stays in
    // place.
    copyFrame(padded, 0, 2, frame.data());
    EXPECT_EQ(frame, (std::vector<float>{10, 20, 31}));

    // Float16 values are widened to float as they are copied. Each channel's frame 1 is reached
    // through a row stride of 4.
    MultiArray half({1, 2, 2}, MultiArrayDataType::Float16, {8, 4, 1});
    half.setValue(std::vector<int64_t>{0, 0, 1}, 1.5);
    half.setValue(std::vector<int64_t>{0, 1, 1}, -0.25);
    copyFrame(half, 1, 2, frame.data());
    EXPECT_EQ(frame[0], 1.5f);
    EXPECT_EQ(frame[1], -0.25f);
}

TEST(MultiArrayCopyFrame, refusesAFrameOrWidthOutsideTheShape) {
    const MultiArray encoded({1, 3, 2}, MultiArrayDataType::Float32);
    const MultiArray empty({0, 3, 2}, MultiArrayDataType::Float32);
    std::vector<float> frame(4);
    // Frame 2 when there are only two frames, frame -1, and width 4 over three channels all fail
    // with the same message, which names the shape.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { copyFrame(encoded, 2, 3, frame.data()); }, [&] { copyFrame(encoded, -1, 3, frame.data()); },
             [&] { copyFrame(encoded, 0, 4, frame.data()); }}) {
        EXPECT_THAT(call, ThrowsMessage<ml::ModelError>(StrEq("multi-array index is outside [1, 3, 2]")));
    }
    // An array whose leading dimension is 0 has no frame 0 to read.
    EXPECT_THAT([&] { copyFrame(empty, 0, 3, frame.data()); },
                ThrowsMessage<ml::ModelError>(StrEq("multi-array index is outside [0, 3, 2]")));
    // frameStep requires a rank-3 array, so a [3, 2] array is refused with a rank message.
    EXPECT_THAT([] { (void)frameStep(MultiArray({3, 2}, MultiArrayDataType::Float32), 0); },
                ThrowsMessage<ml::ModelError>(StrEq("multi-array index of rank 3 for shape [3, 2]")));
}

TEST(MultiArrayCopyFrame, frameStepIsANewDenseStep) {
    std::vector<float> storage{10, 11, -1, -1, 20, 21, -1, -1};
    const MultiArray padded = MultiArray::wrap(storage.data(), {1, 2, 2}, MultiArrayDataType::Float32, {8, 4, 1});
    // frameStep copies frame 1 into a new dense [1, 2, 1] array and leaves the padding behind.
    const MultiArray step = frameStep(padded, 1);
    EXPECT_EQ(step.shape(), (std::vector<int64_t>{1, 2, 1}));
    EXPECT_TRUE(step.isDense());
    EXPECT_EQ(floatValues(step), (std::vector<float>{11, 21}));
}

}  // namespace
}  // namespace sonalith
