#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace sonalith {

// A cache of reusable zeroed aligned model arrays keyed by shape and element type, so that
// per-window model inputs are not allocated anew for every window. Arrays taken with `getArray`
// belong to the caller until given back with `returnArray`; the cache zeroes them on return.
// The budget of `maxCacheSize` arrays is shared evenly over the keys present. Thread-safe: every
// operation runs under one lock.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<int64_t> shape;
        ml::MultiArrayDataType dataType = ml::MultiArrayDataType::Float32;

        auto operator<=>(const CacheKey&) const = default;
    };
    using ShapeAndType = std::pair<std::vector<int64_t>, ml::MultiArrayDataType>;

    explicit MLArrayCache(int maxCacheSize = 100);

    // The most recently returned array of that key (all zeros), else a new zeroed aligned array.
    // Throws the aligned-array errors when a new one cannot be made.
    ml::MultiArray getArray(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType);
    // Zeroes the array and keeps it unless its key already holds its share of the budget.
    void returnArray(ml::MultiArray array);
    // Makes up to five arrays per key (fewer when many keys share the budget); a key whose arrays
    // cannot all be made is skipped. Never fails.
    void prewarm(const std::vector<ShapeAndType>& shapes);
    void clear();

    // Free arrays currently held under a key.
    size_t cachedCount(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType) const;

private:
    std::map<CacheKey, std::vector<ml::MultiArray>> cache_;
    int maxCacheSize_;
    mutable std::mutex mutex_;
};

// The process-wide cache, budget 100, made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonalith
