/*
 * Builds the English cache-aware streaming set for one chunk size. nemotronSetShape derives the
 * encoder's frame counts from the chunk. writeRealSizeNemotronSet writes the int8 encoder under
 * "encoder/" and three decode models from one seeded generator. It also writes metadata patched
 * with the widths and cache shapes, and the EOU vocabulary with one entry removed.
 */
#include "RealSizeNemotronModels.hpp"

#include "Support/EouModelSet.hpp"
#include "Support/NemotronModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <nlohmann/json.hpp>

#include <random>

namespace sonalith::benchsupport {

namespace fs = std::filesystem;

// Derives frame counts from the chunk. For C = 224, totalMelFrames is 233 and encodedFrames is 224
// / 8 = 28; for C = 112 they are 121 and 14. The integer division truncates a chunk that is not a
// multiple of 8.
CacheAwareSetShape nemotronSetShape(int64_t chunkMelFrames) {
    return {.totalMelFrames = 9 + chunkMelFrames,
            .encodedFrames = chunkMelFrames / 8,
            .channelCacheShape = {1, 24, 70, 1024},
            .timeCacheShape = {1, 24, 1024, 8},
            .tokens = 1025,
            .multilingual = false,
            .encoderBlocks = 24,
            .int8Weights = true,
            .blocksUseCaches = true};
}

double writeRealSizeNemotronSet(const fs::path& folder, int64_t chunkMelFrames) {
    const CacheAwareSetShape shape = nemotronSetShape(chunkMelFrames);
    fs::create_directories(folder / "encoder");
    // With a fixed seed and a fixed call order, each chunk size gets the same weights on every
    // run.
    std::mt19937 random(1120);
    const double flops = writeCacheAwareEncoder(folder / "encoder" / "encoder_int8.mlmodelc", shape, random);
    // All three decode models are written with a batch of 1.
    for (const char* stem : {"decoder", "joint", "decoder_joint"}) writeCacheAwareDecodeModel(folder, stem, shape, 1, random);
    auto metadata = nlohmann::json::parse(testsupport::nemotronMetadataText({.chunkMelFrames = chunkMelFrames}));
    metadata["encoder_dim"] = 1024;
    metadata["decoder_hidden"] = 640;
    metadata["cache_channel_shape"] = shape.channelCacheShape;
    metadata["cache_time_shape"] = shape.timeCacheShape;
    testsupport::writeFile(folder / "metadata.json", metadata.dump(2));
    auto vocabulary = nlohmann::json::parse(testsupport::eouVocabularyText());
    // The header gives 1024 as the blank id, and the vocabulary entry under that key is removed
    // before the tokenizer is written.
    vocabulary.erase("1024");
    testsupport::writeFile(folder / "tokenizer.json", vocabulary.dump());
    // These are the encoder writer's FLOPs for one chunk, passed straight through.
    return flops;
}

}  // namespace sonalith::benchsupport
