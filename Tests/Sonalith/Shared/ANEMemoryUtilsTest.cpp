/*
 * Tests ANEMemoryUtils: strides that pad only the innermost dimension to a multiple of sixteen
 * elements, aligned zeroed allocation, element sizes, bounds-checked views that share the source
 * storage and keep it alive, copies between dense and padded layouts, and conversion of Float32 to
 * Float16. Errors are checked by their ANEMemoryError kind, not by message. Values are read by
 * row-major position; raw storage is read only where the padding is under test.
 */
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using Error = ANEMemoryUtils::ANEMemoryError;

struct StrideCase {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
};

class PaddedStridesTest : public ::testing::TestWithParam<StrideCase> {};

TEST_P(PaddedStridesTest, padsOnlyTheInnermostRow) {
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(GetParam().shape), GetParam().strides);
}

// In threeDims the innermost 20 rounds up to 32, giving a middle stride of 32 and an outer stride
// of 5×32=160. In jointStep the innermost 1 becomes 16, so the outer stride is 640×16=10240. A
// zero innermost size stays zero, and an empty shape gives no strides.
INSTANTIATE_TEST_SUITE_P(Cases, PaddedStridesTest,
                         ::testing::Values(StrideCase{"rowOfTen", {1, 10}, {16, 1}},
                                           StrideCase{"threeDims", {3, 5, 20}, {160, 32, 1}},
                                           StrideCase{"oneDimension", {7}, {1}},
                                           StrideCase{"alreadyMultiple", {2, 32}, {32, 1}},
                                           StrideCase{"decoderState", {2, 1, 640}, {640, 640, 1}},
                                           StrideCase{"jointStep", {1, 640, 1}, {10240, 16, 1}},
                                           StrideCase{"zeroInnermost", {3, 0}, {0, 1}},
                                           StrideCase{"empty", {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
    const char* name;
    std::vector<int64_t> shape;
    MultiArrayDataType type;
    size_t capacityBytes;
};

class AlignedArrayTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(AlignedArrayTest, isAlignedZeroedAndPadded) {
    MultiArray array = ANEMemoryUtils::createAlignedArray(GetParam().shape, GetParam().type, true);
    // The data pointer must fall on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.dataPointer()) % 64, 0u);
    EXPECT_EQ(array.shape(), GetParam().shape);
    EXPECT_EQ(array.strides(), ANEMemoryUtils::calculateOptimalStrides(GetParam().shape));
    EXPECT_EQ(array.dataType(), GetParam().type);
    for (int64_t i = 0; i < array.count(); ++i) {
        ASSERT_EQ(array[i], 0.0);
    }
    const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
    for (size_t i = 0; i < GetParam().capacityBytes; ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;  // the whole rounded-up allocation is cleared
    }
}

// Each capacity is the padded element count times the element size: rowOfTen is 16×4=64 and ints
// is 2×16×4=128. smallHalf needs only 16×2=32 bytes, yet 64 are checked, so the cleared allocation
// is at least 64 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, AlignedArrayTest,
                         ::testing::Values(SizeCase{"rowOfTen", {1, 10}, MultiArrayDataType::Float32, 64},
                                           SizeCase{"threeDims", {3, 5, 20}, MultiArrayDataType::Float32, 1920},
                                           SizeCase{"smallHalf", {3}, MultiArrayDataType::Float16, 64},
                                           SizeCase{"ints", {2, 3}, MultiArrayDataType::Int32, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

// A negative dimension and an unallocatable size are told apart by error kind.
TEST(AlignedArray, rejectsNegativeAndHugeShapes) {
    EXPECT_THAT([] { ANEMemoryUtils::createAlignedArray({2, -1}, MultiArrayDataType::Float32, true); },
                ::testing::Throws<Error>(::testing::Field(&Error::kind, Error::Kind::invalidShape)));
    EXPECT_THAT([] { ANEMemoryUtils::createAlignedArray({1LL << 40, 1LL << 30}, MultiArrayDataType::Float32, true); },
                ::testing::Throws<Error>(::testing::Field(&Error::kind, Error::Kind::allocationFailed)));
}

TEST(AlignedArray, elementSizes) {
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Float32), 4u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Int32), 4u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Double), 8u);
}

// This overload takes the offset before the shape. Offset 16 starts the view at source row 1, so
// writing view[0] changes source[16].
TEST(ZeroCopyView, sharesStorageAndChecksPaddedExtent) {
    MultiArray source = ANEMemoryUtils::createAlignedArray({4, 16}, MultiArrayDataType::Float32, true);
    MultiArray view = ANEMemoryUtils::createZeroCopyView(source, 16, {2, 16});
    view.setValue(0, 5.0);
    EXPECT_EQ(source[16], 5.0);
    EXPECT_EQ(view.strides(), (std::vector<int64_t>{16, 1}));
    // 48 + 16 elements reach exactly the end of the source's 64.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 48, {16}));
    EXPECT_THAT([&] { ANEMemoryUtils::createZeroCopyView(source, 49, {16}); },
                ::testing::Throws<Error>(::testing::Field(&Error::kind, Error::Kind::invalidShape)));
    // Ten elements per row pad to sixteen, so two rows need 32 elements.
    EXPECT_THAT([&] { ANEMemoryUtils::createZeroCopyView(source, 40, {2, 10}); },
                ::testing::Throws<Error>(::testing::Field(&Error::kind, Error::Kind::invalidShape)));
    // An explicit stride of 16 steps down column 0, so strided[1] reads source[16], written
    // through the earlier view.
    MultiArray strided = ANEMemoryUtils::createZeroCopyView(source, 0, {4}, std::vector<int64_t>{16});
    EXPECT_EQ(strided[1], 5.0);
}

TEST(ZeroCopyView, keepsTheSourceStorageAlive) {
    MultiArray view;
    {
        MultiArray source = ANEMemoryUtils::createAlignedArray({8}, MultiArrayDataType::Float32, true);
        source.setValue(3, 2.5);
        // With offset 2, view[1] is source[3]. The view must still read it after source is
        // destroyed at the closing brace.
        view = ANEMemoryUtils::createZeroCopyView(source, 2, {4});
    }
    EXPECT_EQ(view[1], 2.5);
}

// Fills a dense Float32 array with 1, 2, 3, ... in row-major order.
MultiArray filledDense(const std::vector<int64_t>& shape) {
    MultiArray array(shape, MultiArrayDataType::Float32);
    for (int64_t i = 0; i < array.count(); ++i) {
        array.setValue(i, static_cast<double>(i + 1));
    }
    return array;
}

// The copy is checked dense to padded, padded to dense, and padded to padded; values follow
// logical positions in each case.
TEST(StrideAwareCopy, copiesBetweenDenseAndPaddedLayouts) {
    MultiArray dense = filledDense({2, 10});
    MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 10}, MultiArrayDataType::Float32, true);
    ANEMemoryUtils::strideAwareCopy(dense, padded);
    for (int64_t i = 0; i < 20; ++i) {
        EXPECT_EQ(padded[i], static_cast<double>(i + 1));
    }
    EXPECT_EQ(padded.data<float>()[10], 0.0f);  // padding untouched

    MultiArray back(std::vector<int64_t>{2, 10}, MultiArrayDataType::Float32);
    ANEMemoryUtils::strideAwareCopy(padded, back);
    for (int64_t i = 0; i < 20; ++i) {
        EXPECT_EQ(back[i], static_cast<double>(i + 1));
    }

    MultiArray samePadding = ANEMemoryUtils::createAlignedArray({2, 10}, MultiArrayDataType::Float32, true);
    ANEMemoryUtils::strideAwareCopy(padded, samePadding);
    EXPECT_EQ(samePadding[19], 20.0);
}

// Both arrays hold 20 elements, but because the shapes differ nothing is copied and nothing is
// thrown.
TEST(StrideAwareCopy, leavesMismatchedShapesAlone) {
    MultiArray source = filledDense({2, 10});
    MultiArray destination(std::vector<int64_t>{4, 5}, MultiArrayDataType::Float32);
    ANEMemoryUtils::strideAwareCopy(source, destination);
    EXPECT_EQ(destination[0], 0.0);
}

// Steps of 0.5 up to 9.5 are exact in half precision, which lets the exact comparisons below hold.
// The Float32 source is padded, so the conversion must follow its strides; the dense case follows
// at the end.
TEST(ConvertToFloat16, walksPaddedRows) {
    MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 10}, MultiArrayDataType::Float32, true);
    for (int64_t i = 0; i < 20; ++i) {
        padded.setValue(i, 0.5 * static_cast<double>(i));
    }
    MultiArray half = ANEMemoryUtils::convertToFloat16(padded);
    EXPECT_EQ(half.dataType(), MultiArrayDataType::Float16);
    EXPECT_EQ(half.shape(), padded.shape());
    for (int64_t i = 0; i < 20; ++i) {
        EXPECT_EQ(half[i], 0.5 * static_cast<double>(i)) << i;
    }
    EXPECT_EQ(ANEMemoryUtils::convertToFloat16(filledDense({3}))[2], 3.0);
}

// Only Float32 input is accepted. Int32 raises unsupportedDataType.
TEST(ConvertToFloat16, rejectsOtherInputTypes) {
    MultiArray ints(std::vector<int64_t>{3}, MultiArrayDataType::Int32);
    EXPECT_THAT([&] { ANEMemoryUtils::convertToFloat16(ints); },
                ::testing::Throws<Error>(::testing::Field(&Error::kind, Error::Kind::unsupportedDataType)));
}

}  // namespace
}  // namespace sonalith
