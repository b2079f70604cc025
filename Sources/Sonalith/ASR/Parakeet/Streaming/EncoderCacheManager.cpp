/*
 * Builds the zero-filled starting caches of a cache-aware streaming encoder and reads its updated
 * caches back out of one prediction. The channel and time caches are Float32, and the length cache
 * is Int32. Each extracted cache is optional, so a caller can keep its current cache wherever the
 * model returned none.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

namespace sonalith {
namespace {

// An absent output gives nullopt and leaves the caller's cache in place. Any other fault reported
// for a present output throws processingFailed instead of being dropped.
std::optional<ml::MultiArray> multiArrayOutput(const ml::DictionaryFeatureProvider& output, const std::string& name,
                                               ElementTypes types) {
    const auto fault = modelOutputFault(output, name, types, 0);
    if (!fault) return *output.multiArray(name);
    if (fault->isMissing()) return std::nullopt;
    throw ASRError::processingFailed("Encoder cache " + fault->description());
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

EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCachesFromOutput(
    const ml::DictionaryFeatureProvider& output, const std::string& channelKey, const std::string& timeKey,
    const std::string& lenKey) {
    // The three caches are read independently, so one missing cache does not stop the others. A
    // malformed one throws, though, and none are returned.
    return {multiArrayOutput(output, channelKey, outputTypes::floats),
            multiArrayOutput(output, timeKey, outputTypes::floats),
            multiArrayOutput(output, lenKey, outputTypes::int32)};
}

}  // namespace sonalith
