#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonalith {

// The settings of one multilingual cache-aware streaming variant, from its "metadata.json".
// The defaults are those of the 1,120 ms variant. A plain value; fixed once made.
struct NemotronMultilingualStreamingConfig {
    int64_t sampleRate = 16000;
    int64_t melFeatures = 128;
    int64_t chunkMelFrames = 112;
    int64_t chunkMs = 1120;
    int64_t preEncodeCache = 9;      // mel frames carried from one chunk to the next
    int64_t totalMelFrames = 121;    // the encoder's mel input: carried frames, then the chunk's
    int64_t vocabSize = 13087;
    int64_t blankIdx = 13087;
    int64_t encoderDim = 1024;
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};
    int64_t numPrompts = 128;
    int64_t defaultPromptId = 101;
    std::map<std::string, int64_t> promptDictionary{{"auto", 101}};
    std::set<int64_t> langTagTokenIds;

    // Every key is optional: a missing key, or a value of the wrong type (an integer must be a
    // JSON number with an integral value), gives the field's fallback silently. Throws the
    // file's read error (std::filesystem::filesystem_error), the parser's error unchanged, and
    // ASRError processingFailed "Invalid multilingual metadata.json format" for valid JSON
    // whose top level is not an object. Nothing here checks that the sizes fit together or that
    // the values are in range: the loaders do, through NemotronMetadataFit.hpp.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& metadataPath);

    // The encoder prompt of a language code: the code itself, then with "_" made "-", then
    // "xx-YY" case-normalised, then the base language lower-cased; else `defaultPromptId`.
    int64_t promptId(const std::optional<std::string>& language) const;
    // The same lookup without the fallback: none when no form of `language` is in
    // `promptDictionary`, so a caller can refuse a code the variant does not know.
    std::optional<int64_t> knownPromptId(const std::string& language) const;

    // 16 kHz samples in one chunk: always 160 per mel frame, whatever `sampleRate` says. Throws
    // ASRError processingFailed when that is not a count (a wrapped product would cut chunks
    // of no samples).
    int64_t chunkSamples() const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace sonalith
