#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include "Platform/ModelRuntime/FeatureProvider.hpp"

namespace sonalith {
namespace {

std::optional<ml::MultiArray> multiArrayOutput(const ml::FeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    return *value->multiArrayValue();
}

}  // namespace

ml::MultiArray EncoderCacheManager::createZeroArray(const std::vector<int64_t>& shape, ml::MultiArrayDataType dataType) {
    // Owned storage starts zero-filled in every element type.
    return ml::MultiArray(shape, dataType);
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, ml::MultiArrayDataType::Float32);
    caches.time = createZeroArray(config.timeShape, ml::MultiArrayDataType::Float32);
    caches.len = createZeroArray(config.lenShape, ml::MultiArrayDataType::Int32);
    return caches;
}

EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCachesFromOutput(const ml::FeatureProvider& output,
                                                                                  const std::string& channelKey,
                                                                                  const std::string& timeKey,
                                                                                  const std::string& lenKey) {
    return {multiArrayOutput(output, channelKey), multiArrayOutput(output, timeKey), multiArrayOutput(output, lenKey)};
}

}  // namespace sonalith
