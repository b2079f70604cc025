/*
 * Writes a pool of multilingual streaming bundles once, then links variant folders to subsets of
 * it. The pool writer builds the encoder and six decode models through the cache-aware writers,
 * all from one seeded generator. It then overwrites the metadata's cache shapes with the ones the
 * shape reports, so the metadata matches the encoder. The variant linker gathers the three shared
 * entries plus the chosen decode bundles and hands them to linkVariant.
 */
#include "RealSizeMultilingualModels.hpp"

#include "RealSizeCacheAwareModels.hpp"
#include "Support/NemotronMultilingualModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <random>

namespace sonalith::benchsupport {
namespace {

namespace fs = std::filesystem;

// Only encoderBlocks is set here; every other field keeps its CacheAwareSetShape default.
CacheAwareSetShape multilingualShape(const RealSizeMultilingualOptions& options) {
    return {.encoderBlocks = options.encoderBlocks};
}

}  // namespace

void writeRealSizeMultilingualPool(const fs::path& pool, const RealSizeMultilingualOptions& options) {
    fs::create_directories(pool);
    // All models draw from this one generator in turn. Reordering the writes changes every later
    // model's weights.
    std::mt19937 random(2024);
    const CacheAwareSetShape shape = multilingualShape(options);
    writeCacheAwareEncoder(pool / "encoder.mlmodelc", shape, random);
    for (const char* stem : {"decoder", "joint", "decoder_joint", "decoder_joint_argmax", "decoder_joint_noencproj", "joint_noencproj_batched"}) {
        // Each decode model gets the same shape and the option's batchedK.
        writeCacheAwareDecodeModel(pool, stem, shape, options.batchedK, random);
    }
    auto metadata = nlohmann::json::parse(testsupport::multilingualMetadataText());
    // These two keys replace whatever the template metadata held, so the cache shapes in
    // "metadata.json" match the ones the encoder was built with.
    metadata["cache_channel_shape"] = shape.channelCacheShape;
    metadata["cache_time_shape"] = shape.timeCacheShape;
    testsupport::writeFile(pool / "metadata.json", metadata.dump(2));
    testsupport::writeFile(pool / "tokenizer.json", testsupport::multilingualVocabularyText());
}

fs::path linkMultilingualVariant(const fs::path& pool, const fs::path& folder, const std::vector<const char*>& decodeModels) {
    std::vector<std::string> names{"metadata.json", "tokenizer.json", "encoder.mlmodelc"};
    // Each stem becomes "<stem>.mlmodelc", following the three shared names in the order given.
    for (const char* stem : decodeModels) names.push_back(std::string(stem) + ".mlmodelc");
    return linkVariant(pool, folder, names);
}

}  // namespace sonalith::benchsupport
