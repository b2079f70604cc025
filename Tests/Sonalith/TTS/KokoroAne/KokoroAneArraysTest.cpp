/*
 * Checks KokoroAneArrays, which builds int32, float16 and float32 MultiArrays from value lists or
 * from other arrays. It reads any array back as floats in logical order and decides whether a
 * shape and stride pair is dense. Strided sources are copied into contiguous arrays, and a value
 * count that does not match the shape throws invalid_argument.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ml::MultiArray;
using ml::MultiArrayDataType;

TEST(KokoroAneArraysTest, buildsArraysFromValues) {
    const std::vector<int32_t> ids{0, 7, 0};
    const MultiArray a = KokoroAneArrays::int32Array({1, 3}, ids);
    EXPECT_EQ(a.dataType(), MultiArrayDataType::Int32);
    EXPECT_EQ(a[1], 7);
    const std::vector<float> values{0.1f, -2.5f};
    const MultiArray h = KokoroAneArrays::float16Array({2}, values);
    EXPECT_EQ(h.dataType(), MultiArrayDataType::Float16);
    // Float16 stores 0.1 as the nearest half value, so it reads back as 0.0999755859375, while
    // -2.5 is exact.
    EXPECT_THAT(KokoroAneArrays::readFloats(h), ElementsAre(0.0999755859375f, -2.5f));
    const float speed = 1.0f;
    EXPECT_EQ(KokoroAneArrays::float16Array({1}, std::span<const float>(&speed, 1)).count(), 1);
    // Two values cannot fill a [2, 2] shape, and an empty shape is refused even though three ids
    // are given.
    EXPECT_THROW(KokoroAneArrays::float32Array({2, 2}, values), std::invalid_argument);
    EXPECT_THROW(KokoroAneArrays::int32Array({}, ids), std::invalid_argument);
}

// A [2, 3] view whose rows are 4 elements apart, as a model may hand back a padded output.
TEST(KokoroAneArraysTest, readsAndReLaysStridedArraysInLogicalOrder) {
    // The -1 entries are row padding that reads must skip by following the {4, 1} strides.
    std::vector<float> storage{1, 2, 3, -1, 4, 5, 6, -1};
    const MultiArray view = MultiArray::wrap(storage.data(), {2, 3}, MultiArrayDataType::Float32, {4, 1});
    EXPECT_THAT(KokoroAneArrays::readFloats(view), ElementsAre(1, 2, 3, 4, 5, 6));
    // The six logical elements of the view are re-laid into a new [1, 6] shape, giving a dense
    // half array.
    const MultiArray half = KokoroAneArrays::float16Array({1, 6}, view);
    EXPECT_TRUE(KokoroAneArrays::isContiguous(half.shape(), half.strides()));
    EXPECT_THAT(KokoroAneArrays::readFloats(half), ElementsAre(1, 2, 3, 4, 5, 6));
    const MultiArray single = KokoroAneArrays::float32Array({6}, half);
    EXPECT_EQ(single.dataType(), MultiArrayDataType::Float32);
    EXPECT_THAT(KokoroAneArrays::readFloats(single), ElementsAre(1, 2, 3, 4, 5, 6));
    // Five differs from the view's six elements, so the copy is refused.
    EXPECT_THROW(KokoroAneArrays::float32Array({5}, view), std::invalid_argument);
}

TEST(KokoroAneArraysTest, readsOtherElementTypesAndEmptyArrays) {
    const std::vector<int32_t> ids{3, -4};
    EXPECT_THAT(KokoroAneArrays::readFloats(KokoroAneArrays::int32Array({2}, ids)), ElementsAre(3.0f, -4.0f));
    // An array with a zero dimension and a default-constructed array both read as no values.
    EXPECT_THAT(KokoroAneArrays::readFloats(MultiArray({1, 0}, MultiArrayDataType::Float32)), ElementsAre());
    EXPECT_THAT(KokoroAneArrays::readFloats(MultiArray()), ElementsAre());
    // Converting int32 to float16 goes through the values, so 3 and -4 survive.
    const MultiArray relaid = KokoroAneArrays::float16Array({2}, KokoroAneArrays::int32Array({2}, ids));
    EXPECT_THAT(KokoroAneArrays::readFloats(relaid), ElementsAre(3.0f, -4.0f));
}

struct LayoutCase {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    bool contiguous;
};

class KokoroAneContiguityTest : public ::testing::TestWithParam<LayoutCase> {};

// Size-1 dimensions are ignored whatever their stride, and otherwise each stride must equal the
// product of the later sizes; [2, 3] needs {3, 1}. A stride list of another length fails, while
// [0, 5] with {0, 1} is accepted.
TEST_P(KokoroAneContiguityTest, skipsUnitDimensions) {
    EXPECT_EQ(KokoroAneArrays::isContiguous(GetParam().shape, GetParam().strides), GetParam().contiguous);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, KokoroAneContiguityTest,
    ::testing::Values(LayoutCase{"dense", {2, 3}, {3, 1}, true}, LayoutCase{"paddedRows", {2, 3}, {4, 1}, false},
                      LayoutCase{"unitDimensionAnyStride", {1, 3}, {99, 1}, true},
                      LayoutCase{"unitInTheMiddle", {2, 1, 3}, {3, 7, 1}, true},
                      LayoutCase{"zeroDimension", {0, 5}, {0, 1}, true}, LayoutCase{"scalar", {}, {}, true},
                      LayoutCase{"lengthsDiffer", {2, 3}, {3}, false},
                      LayoutCase{"transposed", {3, 2}, {1, 3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
