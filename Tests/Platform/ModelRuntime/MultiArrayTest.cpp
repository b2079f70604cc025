/*
 * Checks MultiArray storage, indexing and type conversion, and the float-to-half helpers. Tests
 * build arrays with default or explicit strides and write through linear or multi-dimensional
 * indices. They read back through operator[], whose linear index follows shape order, or through
 * the raw storage, so each check pins where a logical element lands in memory. Other tests cover
 * shared ownership of wrapped storage, the wording of errors, and how float rounds to half.
 */
#include "Platform/ModelRuntime/Float16.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace sonalith::ml {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(MultiArrayTest, ownedStorageIsAlignedZeroedAndDense) {
    MultiArray array({2, 3}, MultiArrayDataType::Float32);
    // Owned buffers start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.dataPointer()) % 64, 0u);
    EXPECT_EQ(array.strides(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(array.count(), 6);
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(array[i], 0.0);
}

TEST(MultiArrayTest, paddedStridesPlaceElementsByStride) {
    // With strides {16, 1}, row 1 starts at storage offset 16. Element [1, 2] therefore sits at 16
    // + 2 = 18, while its linear index stays 1 * 3 + 2 = 5. storageOffset(3) maps linear element
    // 3, which is [1, 0], to 16.
    MultiArray array({2, 3}, MultiArrayDataType::Float32, {16, 1});
    const int64_t index[] = {1, 2};
    array.setValue(index, 7.5);
    EXPECT_EQ(array.data<float>()[16 + 2], 7.5f);
    EXPECT_EQ(array[5], 7.5);
    EXPECT_EQ(array.storageOffset(3), 16);
    EXPECT_FALSE(array.isDense());
}

TEST(MultiArrayTest, copyFromConvertsTypesAcrossLayouts) {
    MultiArray source({2, 2}, MultiArrayDataType::Float32, {8, 1});
    // Linear indices follow shape order, not storage, so source holds 0, 1.5, 3 and 4.5 in logical
    // order despite its row stride of 8.
    for (int64_t i = 0; i < 4; ++i) source.setValue(i, 1.5 * static_cast<double>(i));
    MultiArray halves({2, 2}, MultiArrayDataType::Float16);
    halves.copyFrom(source);
    EXPECT_EQ(halves.data<uint16_t>()[3], floatToFloat16(4.5f));
    // With strides {1, 2}, element [0, 1] sits at storage offset 0 * 1 + 1 * 2 = 2. It is linear
    // element 1, holding 1.5, which truncates to 1. ints[3] reads 4.5 truncated to 4.
    MultiArray ints({2, 2}, MultiArrayDataType::Int32, {1, 2});  // column-major
    ints.copyFrom(source);
    EXPECT_EQ(ints.data<int32_t>()[2], 1);  // element [0, 1] = 1.5 truncated
    EXPECT_EQ(ints[3], 4);
}

TEST(MultiArrayTest, viewRunsDeallocatorOnceWithLastHandle) {
    static float storage[4] = {1, 2, 3, 4};
    int calls = 0;
    {
        // The deallocator must receive the wrapped pointer and must run once, only after both the
        // view and its copy have left scope.
        MultiArray view = MultiArray::wrap(storage, {4}, MultiArrayDataType::Float32, {1}, [&](void* p) {
            EXPECT_EQ(p, storage);
            ++calls;
        });
        // A copy shares the storage instead of duplicating it, which is why the deallocator waits
        // for the last handle.
        MultiArray copy = view;
        EXPECT_TRUE(copy.sharesStorageWith(view));
        EXPECT_EQ(copy[2], 3.0);
    }
    EXPECT_EQ(calls, 1);
}

TEST(MultiArrayTest, rejectsIndexOutsideShapeAndMismatchedStrides) {
    MultiArray array({2, 2}, MultiArrayDataType::Int32);
    // Linear index 4 equals the element count of a [2, 2] array, so it is one past the end.
    EXPECT_THAT([&] { (void)array[4]; }, ThrowsMessage<ModelError>(StrEq("multi-array index 4 is outside [2, 2]")));
    EXPECT_THAT([&] { MultiArray({2, 2}, MultiArrayDataType::Int32, {1}); },
                ThrowsMessage<ModelError>(StrEq("multi-array strides [1] do not match shape [2, 2]")));
}

struct HalfCase {
    const char* name;
    float value;
    uint16_t bits;
};
class Float16ConversionTest : public ::testing::TestWithParam<HalfCase> {};

TEST_P(Float16ConversionTest, roundsToNearestEven) { EXPECT_EQ(floatToFloat16(GetParam().value), GetParam().bits); }

// 1 + 1/2048 lies halfway between 1 and the next half, 1 + 1/1024, so it rounds to the even
// mantissa and gives 1. 1 + 3/2048 lies halfway between mantissas 1 and 2 and goes to 2. 65520
// lies halfway between 65504, the largest finite half, and 65536, so it rounds to infinity.
INSTANTIATE_TEST_SUITE_P(Values, Float16ConversionTest,
                         ::testing::Values(HalfCase{"one", 1.0f, 0x3C00}, HalfCase{"minusTwo", -2.0f, 0xC000},
                                           HalfCase{"largest", 65504.0f, 0x7BFF}, HalfCase{"overflow", 65520.0f, 0x7C00},
                                           HalfCase{"tieToEven", 1.0f + 1.0f / 2048.0f, 0x3C00},
                                           HalfCase{"tieUp", 1.0f + 3.0f / 2048.0f, 0x3C02},
                                           HalfCase{"smallestSubnormal", 5.9604645e-8f, 0x0001},
                                           HalfCase{"halfOfSmallestIsZero", 2.9802322e-8f, 0x0000},
                                           HalfCase{"infinity", std::numeric_limits<float>::infinity(), 0x7C00}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every bit pattern except those with an all-ones exponent (infinities and NaNs) must widen to a
// float that narrows back to the same bits. This includes both signed zeros and all subnormals.
TEST(Float16ConversionTest, widensEveryFiniteHalfExactly) {
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        if ((bits & 0x7C00) == 0x7C00) continue;
        ASSERT_EQ(floatToFloat16(float16ToFloat(static_cast<uint16_t>(bits))), bits) << bits;
    }
}

}  // namespace
}  // namespace sonalith::ml
