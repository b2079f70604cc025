/*
 * Tests EncoderCacheManager's static helpers: initial caches built from three given shapes, zero
 * arrays of a requested element type, and pulling named cache arrays out of a model's output.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/ModelError.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// Reads each element by flat index. An array with no elements counts as all zero.
bool allZero(const MultiArray& array) {
    for (int64_t i = 0; i < array.count(); ++i) {
        if (array[i] != 0.0) return false;
    }
    return true;
}

TEST(EncoderCacheManager, initialCachesHaveTheModelShapesAndTypes) {
    // The expected counts are the products of the shapes: 17 × 1 × 70 × 512 = 609280 and 17 × 1 ×
    // 512 × 8 = 69632. The length cache stays Int32 of shape [1].
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    EXPECT_EQ(caches.channel.count(), 609280);
    EXPECT_EQ(caches.channel.dataType(), MultiArrayDataType::Float32);
    EXPECT_EQ(caches.time.count(), 69632);
    EXPECT_EQ(caches.time.dataType(), MultiArrayDataType::Float32);
    EXPECT_EQ(caches.len.shape(), std::vector<int64_t>{1});
    EXPECT_EQ(caches.len.dataType(), MultiArrayDataType::Int32);
    EXPECT_TRUE(allZero(caches.channel) && allZero(caches.time) && allZero(caches.len));
}

TEST(EncoderCacheManager, zeroArraysOfAnyTypeAndBadShapes) {
    const MultiArray preCache = EncoderCacheManager::createZeroArray({1, 128, 9}, MultiArrayDataType::Float32);
    EXPECT_EQ(preCache.count(), 1152);
    EXPECT_TRUE(allZero(preCache));
    EXPECT_TRUE(allZero(EncoderCacheManager::createZeroArray({3, 5}, MultiArrayDataType::Float16)));
    // A negative dimension is refused with ModelError rather than producing an array.
    EXPECT_THROW(EncoderCacheManager::createZeroArray({1, -2}, MultiArrayDataType::Float32), ml::ModelError);
}

// Only outputs that are MultiArrays are taken. new_len is an int64 scalar feature, so it yields no
// value, just like the absent new_time. The channel cache shares storage with the output entry
// instead of holding a copy.
TEST(EncoderCacheManager, extractsPresentMultiArraysOnly) {
    ml::DictionaryFeatureProvider output;
    output.set("new_channel", MultiArray({2}, MultiArrayDataType::Float32));
    output.set("new_len", ml::FeatureValue::int64(4));
    const auto caches = EncoderCacheManager::extractCachesFromOutput(output, "new_channel", "new_time", "new_len");
    ASSERT_TRUE(caches.channel.has_value());
    EXPECT_TRUE(caches.channel->sharesStorageWith(*output.multiArray("new_channel")));
    EXPECT_FALSE(caches.time.has_value());
    EXPECT_FALSE(caches.len.has_value());
}

}  // namespace
}  // namespace sonalith
