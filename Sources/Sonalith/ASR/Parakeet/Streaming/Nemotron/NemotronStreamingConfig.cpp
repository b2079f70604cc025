/*
 * Reads an English streaming set's "metadata.json" into `NemotronStreamingConfig`. `parseFile`
 * turns read and parse failures into `ASRError`s, then each key is read on its own with its own
 * fallback, so one bad key never spoils the others. `chunkSamples` defers to the shared fit
 * helper.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataFit.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/JsonIntegers.hpp"

#include <nlohmann/json.hpp>

namespace sonalith {
namespace {

using nlohmann::json;

// The fallback is used whenever `jsonIntegerAt` yields no value for the key.
int64_t readInteger(const json& object, const char* key, int64_t fallback) {
    return jsonIntegerAt(object, key).value_or(fallback);
}

std::vector<int64_t> readShape(const json& object, const char* key, std::vector<int64_t> fallback) {
    return jsonIntegerArrayAt(object, key).value_or(std::move(fallback));
}

// Only `FileTextError` and `JsonFileError` are translated; any other exception from the reader
// passes through unchanged.
json parseFile(const std::filesystem::path& path) {
    try {
        return readJsonFile(path);
    } catch (const FileTextError& error) {
        throw ASRError::fileAccessFailed(path.string(), error.problem);
    } catch (const JsonFileError& error) {
        throw ASRError::processingFailed(std::string("Invalid metadata.json: ") + error.what());
    }
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& path) {
    const json object = parseFile(path);
    // A top-level array or number parses as valid JSON but is refused here.
    if (!object.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    NemotronStreamingConfig config;
    // These fallbacks are the 1120 ms set's values (112 chunk frames, 121 total frames, cache
    // channel dimension 70), not the struct's 2240 ms defaults, so a file without the chunk keys
    // describes a 1120 ms set.
    config.sampleRate = readInteger(object, "sample_rate", 16000);
    config.melFeatures = readInteger(object, "mel_features", 128);
    config.chunkMelFrames = readInteger(object, "chunk_mel_frames", 112);
    config.chunkMs = readInteger(object, "chunk_ms", 1120);
    config.preEncodeCache = readInteger(object, "pre_encode_cache", 9);
    config.totalMelFrames = readInteger(object, "total_mel_frames", 121);
    config.vocabSize = readInteger(object, "vocab_size", 1024);
    config.blankIdx = readInteger(object, "blank_idx", 1024);
    config.encoderDim = readInteger(object, "encoder_dim", 1024);
    config.decoderHidden = readInteger(object, "decoder_hidden", 640);
    config.decoderLayers = readInteger(object, "decoder_layers", 2);
    config.cacheChannelShape = readShape(object, "cache_channel_shape", {1, 24, 70, 1024});
    config.cacheTimeShape = readShape(object, "cache_time_shape", {1, 24, 1024, 8});
    return config;
}

// With the default 224 frames: 224 × 160 = 35,840 samples per chunk.
int64_t NemotronStreamingConfig::chunkSamples() const { return nemotronChunkSamples(chunkMelFrames); }

}  // namespace sonalith
