/*
 * Tests ANEMemoryOptimizer's buffer pool, its copy into strided arrays and its bounds-checked
 * views, with failures reported as DiarizerError. The pool is keyed on name, shape and data type,
 * hands back arrays with their old contents, and on clearing or re-initialising drops only its own
 * reference. The copy cases run against both dense and padded destinations, so each expected value
 * is a row-major logical position rather than a storage slot.
 */
#include "Sonalith/Shared/ANEMemoryOptimizer.hpp"

#include "Sonalith/Diarizer/DiarizerError.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(ANEMemoryOptimizer, poolsArraysByKeyShapeAndType) {
    ANEMemoryOptimizer optimizer;
    MultiArray first = optimizer.getPooledBuffer("mel", {1, 10}, MultiArrayDataType::Float32);
    first.setValue(0, 4.0);
    MultiArray again = optimizer.getPooledBuffer("mel", {1, 10}, MultiArrayDataType::Float32);
    EXPECT_TRUE(again.sharesStorageWith(first));
    EXPECT_EQ(again[0], 4.0);  // handed back as it was, not cleared

    // Same name and shape but a different type is a separate pool entry, and it starts zeroed.
    MultiArray retyped = optimizer.getPooledBuffer("mel", {1, 10}, MultiArrayDataType::Float16);
    EXPECT_FALSE(retyped.sharesStorageWith(first));
    EXPECT_EQ(retyped[0], 0.0);

    // Re-initialising replaces the pooled array, so the next request gets new storage.
    optimizer.initializePooledBuffer("mel", {1, 10}, MultiArrayDataType::Float16);
    EXPECT_FALSE(optimizer.getPooledBuffer("mel", {1, 10}, MultiArrayDataType::Float16).sharesStorageWith(retyped));
    optimizer.clearBufferPool();
    MultiArray fresh = optimizer.getPooledBuffer("mel", {1, 10}, MultiArrayDataType::Float32);
    EXPECT_FALSE(fresh.sharesStorageWith(first));
    EXPECT_EQ(first[0], 4.0);  // arrays already handed out stay valid
}

// The 2^70 Float32 elements in this shape cannot be allocated, and the failure must surface as
// DiarizerError with this exact message.
TEST(ANEMemoryOptimizer, allocationFailureIsReportedAsDiarizerError) {
    ANEMemoryOptimizer optimizer;
    EXPECT_THAT([&] { optimizer.createAlignedArray({1LL << 40, 1LL << 30}, MultiArrayDataType::Float32); },
                ThrowsMessage<DiarizerError>(StrEq("Failed to allocate ANE-aligned memory.")));
}

// One optimizedCopy case: the destination shape, the number of source floats, the starting
// row-major position, and whether the positions left after the copied values are zeroed.
struct CopyCase {
    const char* name;
    std::vector<int64_t> shape;
    size_t sourceCount;
    int64_t offset;
    bool pad;
    std::vector<float> expected;  // row-major values after the copy into an array of nines
};

class OptimizedCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(OptimizedCopyTest, writesRowMajorPositionsThroughStrides) {
    const auto& param = GetParam();
    for (bool padded : {false, true}) {
        MultiArray destination = padded ? ANEMemoryUtils::createAlignedArray(param.shape, MultiArrayDataType::Float32, true)
                                        : MultiArray(param.shape, MultiArrayDataType::Float32);
        destination.fill(9.0);
        // The source holds 1, 2, 3, ..., so each expected entry shows which source element landed
        // there. A 9 marks an untouched position and a 0 marks written padding.
        std::vector<float> source(param.sourceCount);
        for (size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<float>(i + 1);
        }
        ANEMemoryOptimizer::optimizedCopy(source, destination, param.offset, param.pad);
        for (int64_t i = 0; i < destination.count(); ++i) {
            EXPECT_EQ(destination[i], param.expected[static_cast<size_t>(i)]) << "position " << i << " padded " << padded;
        }
        if (padded && param.shape.size() == 2) {
            // In a padded two-by-ten array, storage slot 10 lies in row 0's padding (row stride
            // 16), outside every logical position.
            EXPECT_EQ(destination.data<float>()[10], 0.0f);  // the row padding stays untouched
        }
    }
}

// Tracing acrossRowsOfTwoByTen: offset 5 with 12 values fills positions 5 to 16 with 1 to 12, and
// the pad zeroes 17 to 19. twentyAtThree shows that extra source values are dropped at the array's
// end. An offset past the count writes nothing, not even padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizedCopyTest,
    ::testing::Values(
        CopyCase{"fiveAtThreeWithPad", {10}, 5, 3, true, {9, 9, 9, 1, 2, 3, 4, 5, 0, 0}},
        CopyCase{"twentyAtThree", {10}, 20, 3, false, {9, 9, 9, 1, 2, 3, 4, 5, 6, 7}},
        CopyCase{"fiveAtThreeWithoutPad", {10}, 5, 3, false, {9, 9, 9, 1, 2, 3, 4, 5, 9, 9}},
        CopyCase{"acrossRowsOfTwoByTen", {2, 10}, 12, 5, true,
                 {9, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0}},
        CopyCase{"offsetPastEndChangesNothing", {10}, 3, 11, true, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

// A non-Float32 destination is left as it was, without an error.
TEST(OptimizedCopy, ignoresNonFloatDestinations) {
    MultiArray ints(std::vector<int64_t>{4}, MultiArrayDataType::Int32);
    std::vector<float> source{1, 2};
    ANEMemoryOptimizer::optimizedCopy(source, ints, 0, true);
    EXPECT_EQ(ints[0], 0.0);
}

// The optimizer takes the shape before the offset. Because 256 is already a multiple of sixteen,
// source has 1024 elements, and a 256-element view at 768 ends exactly at the end.
TEST(ANEMemoryOptimizerView, acceptsExactFitAndRejectsOneMore) {
    MultiArray source = ANEMemoryUtils::createAlignedArray({4, 256}, MultiArrayDataType::Float32, true);
    source.setValue(3 * 256, 7.0);
    MultiArray speaker = ANEMemoryOptimizer::createZeroCopyView(source, {256}, 3 * 256);
    EXPECT_EQ(speaker[0], 7.0);
    EXPECT_THAT([&] { ANEMemoryOptimizer::createZeroCopyView(source, {257}, 3 * 256); },
                ThrowsMessage<DiarizerError>(StrEq("Array bounds exceeded for zero-copy view.")));
    // Dense count 20 fits in 1024, but two padded rows of ten starting 1010 in do not.
    EXPECT_THAT([&] { ANEMemoryOptimizer::createZeroCopyView(source, {2, 10}, 1000); },
                ThrowsMessage<DiarizerError>(StrEq("Array bounds exceeded for zero-copy view.")));
}

}  // namespace
}  // namespace sonalith
