/*
 * Keeps free model arrays in lists keyed by shape and element type, handing out the last one
 * returned or allocating a fresh aligned array when the list is empty. Returned arrays are zeroed
 * and kept only while their key holds less than its share, which is the budget divided by the
 * number of keys present. prewarm fills keys in advance, and one mutex guards all state.
 */
#include "Sonalith/Shared/MLArrayCache.hpp"

#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <algorithm>

namespace sonalith {

// A budget below 1 is raised to 1.
MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(std::max(1, maxCacheSize)) {}

ml::MultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        auto found = cache_.find(CacheKey{shape, dataType});
        if (found != cache_.end() && !found->second.empty()) {
            ml::MultiArray array = std::move(found->second.back());
            found->second.pop_back();
            return array;
        }
    }
    // The allocation runs after the lock is released, so other callers do not wait on it.
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(ml::MultiArray array) {
    if (!array.isValid()) {
        return;
    }
    std::lock_guard lock(mutex_);
    CacheKey key{array.shape(), array.dataType()};
    // With a budget of 100 and 3 keys present, the share is 33; a key not yet present is measured
    // against the current key count, which does not include itself.
    const size_t limit = static_cast<size_t>(maxCacheSize_) / std::max<size_t>(1, cache_.size());
    auto found = cache_.find(key);
    const size_t held = found == cache_.end() ? 0 : found->second.size();
    if (held >= limit) {
        return;
    }
    array.fill(0.0);
    cache_[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<ShapeAndType>& shapes) {
    const size_t n = shapes.size();
    if (n == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // With more shapes than the budget, only empty lists are registered, and these still lower
    // every key's share in returnArray.
    if (n > static_cast<size_t>(maxCacheSize_)) {
        for (const auto& [shape, dataType] : shapes) {
            cache_[CacheKey{shape, dataType}] = {};
        }
        return;
    }
    // A budget of 100 over 3 shapes gives 5 per key (the cap), and over 30 shapes gives 3. Each
    // key's list is replaced, not added to.
    const size_t perKey = std::min<size_t>(static_cast<size_t>(maxCacheSize_) / n, 5);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<ml::MultiArray> arrays;
        try {
            for (size_t i = 0; i < perKey; ++i) {
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
            }
        } catch (const ANEMemoryUtils::ANEMemoryError&) {
            continue;
        }
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

size_t MLArrayCache::cachedCount(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(CacheKey{shape, dataType});
    return found == cache_.end() ? 0 : found->second.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache(100);
    return cache;
}

}  // namespace sonalith
