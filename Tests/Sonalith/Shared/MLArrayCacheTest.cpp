/*
 * Checks the array cache that hands out multi-arrays by shape and data type. getArray takes a
 * cached array when one is present and otherwise makes a new one. returnArray stores an array for
 * reuse, and it comes back zeroed. A budget of 100 cached arrays is split evenly over the keys
 * present. prewarm fills each listed key up to its share, and clear empties the cache.
 */
#include "Sonalith/Shared/MLArrayCache.hpp"

#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;


TEST(MLArrayCache, missMakesANewArrayAndLeavesTheCacheEmpty) {
    MLArrayCache cache;
    MultiArray array = cache.getArray({2, 10}, MultiArrayDataType::Float32);
    // A [2, 10] Float32 array is made with a row stride of 16 elements, so rows carry padding. A
    // count of 0 afterwards shows that a miss does not store anything.
    EXPECT_EQ(array.strides(), (std::vector<int64_t>{16, 1}));
    EXPECT_EQ(cache.cachedCount({2, 10}, MultiArrayDataType::Float32), 0u);
}

TEST(MLArrayCache, returnedArrayComesBackZeroed) {
    MLArrayCache cache;
    MultiArray array = cache.getArray({2, 10}, MultiArrayDataType::Float32);
    array.fill(1.0);
    cache.returnArray(array);
    MultiArray again = cache.getArray({2, 10}, MultiArrayDataType::Float32);
    // sharesStorageWith shows the returned buffer is reused, and the loop shows that the earlier
    // 1.0 fill was cleared to zero.
    EXPECT_TRUE(again.sharesStorageWith(array));
    for (int64_t i = 0; i < again.count(); ++i) {
        ASSERT_EQ(again[i], 0.0);
    }
    // The data type is part of the request: the same shape asked for as Int32 comes back as Int32.
    EXPECT_EQ(cache.getArray({2, 10}, MultiArrayDataType::Int32).dataType(), MultiArrayDataType::Int32);
}

TEST(MLArrayCache, budgetIsSharedOverTheKeysPresent) {
    MLArrayCache cache;
    for (int i = 0; i < 120; ++i) {
        cache.returnArray(MultiArray(std::vector<int64_t>{4}, MultiArrayDataType::Float32));
    }
    // A single key keeps at most 100 arrays, so 20 of the 120 returns are dropped.
    EXPECT_EQ(cache.cachedCount({4}, MultiArrayDataType::Float32), 100u);

    MLArrayCache shared;
    // With four keys present, the 100-array budget is split four ways. Key {1} therefore keeps 25
    // of the 41 arrays returned to it.
    for (int key = 0; key < 4; ++key) {
        shared.returnArray(MultiArray(std::vector<int64_t>{key + 1}, MultiArrayDataType::Float32));
    }
    for (int i = 0; i < 40; ++i) {
        shared.returnArray(MultiArray(std::vector<int64_t>{1}, MultiArrayDataType::Float32));
    }
    EXPECT_EQ(shared.cachedCount({1}, MultiArrayDataType::Float32), 25u);
}

// shapes is how many distinct one-dimensional Float32 keys, {1} to {shapes}, are prewarmed. perKey
// is the count each key must then hold.
struct PrewarmCase {
    const char* name;
    int shapes;
    size_t perKey;
};

class MLArrayCachePrewarmTest : public ::testing::TestWithParam<PrewarmCase> {};

TEST_P(MLArrayCachePrewarmTest, makesItsShareOfArraysPerKey) {
    MLArrayCache cache;
    std::vector<MLArrayCache::ShapeAndType> shapes;
    for (int i = 0; i < GetParam().shapes; ++i) {
        shapes.push_back({{i + 1}, MultiArrayDataType::Float32});
    }
    cache.prewarm(shapes);
    // Checking the first key and the last key covers both ends of the list.
    EXPECT_EQ(cache.cachedCount({1}, MultiArrayDataType::Float32), GetParam().perKey);
    EXPECT_EQ(cache.cachedCount({GetParam().shapes}, MultiArrayDataType::Float32), GetParam().perKey);
}

// The expected counts are five per key, capped by 100 divided over the keys. For 3 keys, 100/3 is
// 33, so the count stays 5. For 30 keys, 100/30 rounds down to 3, and for 101 keys, 100/101 rounds
// down to 0.
INSTANTIATE_TEST_SUITE_P(Cases, MLArrayCachePrewarmTest,
                         ::testing::Values(PrewarmCase{"three", 3, 5}, PrewarmCase{"thirty", 30, 3},
                                           PrewarmCase{"hundredAndOne", 101, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MLArrayCache, prewarmSkipsKeysThatCannotBeMade) {
    MLArrayCache cache;
    // The key with a negative dimension is skipped. It still does not stop the valid {3} key from
    // getting its five arrays.
    cache.prewarm({{{-1}, MultiArrayDataType::Float32}, {{3}, MultiArrayDataType::Float32}});
    EXPECT_EQ(cache.cachedCount({-1}, MultiArrayDataType::Float32), 0u);
    EXPECT_EQ(cache.cachedCount({3}, MultiArrayDataType::Float32), 5u);
    // clear drops the cached arrays of every key.
    cache.clear();
    EXPECT_EQ(cache.cachedCount({3}, MultiArrayDataType::Float32), 0u);
}

TEST(MLArrayCache, sharedInstanceIsOne) {
    // sharedMLArrayCache returns the same object on every call.
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

}  // namespace
}  // namespace sonalith
