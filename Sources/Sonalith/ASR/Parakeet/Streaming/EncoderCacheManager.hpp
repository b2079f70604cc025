#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonalith::ml {
class DictionaryFeatureProvider;
}

namespace sonalith {

// The zero-filled arrays a cache-aware streaming encoder starts (and restarts) from, and the
// updated caches picked out of an encoder prediction. Stateless; safe from any thread.
struct EncoderCacheManager {
    struct CacheConfig {
        std::vector<int64_t> channelShape;  // channel (attention) cache
        std::vector<int64_t> timeShape;     // time (convolution) cache
        std::vector<int64_t> lenShape;      // cache length
    };

    struct Caches {
        ml::MultiArray channel;  // Float32
        ml::MultiArray time;     // Float32
        ml::MultiArray len;      // Int32
    };

    struct ExtractedCaches {
        std::optional<ml::MultiArray> channel;
        std::optional<ml::MultiArray> time;
        std::optional<ml::MultiArray> len;
    };

    // A dense array of zeros of any element type. Throws `ml::ModelError` for a negative dimension.
    static ml::MultiArray createZeroArray(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType);

    // Float32 channel and time caches and an Int32 length, all zero.
    static Caches createInitialCaches(const CacheConfig& config);

    // Each named output that the prediction holds as a multi-array; none for a missing one (the
    // caller then keeps its previous cache). A channel or time cache that is not Float32 or Float16,
    // or a length that is not Int32, throws ASRError::processingFailed; the next prediction holds
    // the caches to the model's input shapes.
    static ExtractedCaches extractCachesFromOutput(const ml::DictionaryFeatureProvider& output,
                                                   const std::string& channelKey, const std::string& timeKey,
                                                   const std::string& lenKey);
};

}  // namespace sonalith
