#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonalith {

// The metadata of an English Nemotron streaming model set ("metadata.json").
//
// The default values describe the 2240 ms set; values read from a file fall back, key by key,
// to the 1120 ms set's values when a key is missing or not an integer (or an array of integers
// for the shapes). The reader checks no value against another or against a range; the loader
// does, through NemotronMetadataFit.hpp.
struct NemotronStreamingConfig {
    int64_t sampleRate = 16000;
    int64_t melFeatures = 128;
    int64_t chunkMelFrames = 224;   // 10 ms mel frames of new audio per chunk
    int64_t chunkMs = 2240;
    int64_t preEncodeCache = 9;     // mel frames carried to the front of the next encoder input
    int64_t totalMelFrames = 233;   // mel frames of one encoder input
    int64_t vocabSize = 1024;
    int64_t blankIdx = 1024;
    int64_t encoderDim = 1024;
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};

    // Reads a "metadata.json". Throws `ASRError`: `fileAccessFailed` for an unreadable file,
    // `processingFailed` with "Invalid metadata.json: " and the parser's message for invalid
    // JSON, and with "Invalid metadata.json format" for a top level that is not an object.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& path);

    // Samples of 16 kHz audio per chunk: chunkMelFrames × 160. Throws ASRError processingFailed
    // when that is not a count (a wrapped product would cut chunks of no samples).
    int64_t chunkSamples() const;
};

}  // namespace sonalith
