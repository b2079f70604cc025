#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonalith {

// The model configuration a Supertonic-3 repository ships as "tts.json": the output rate and
// the latent sizes. One latent frame covers `ae.baseChunkSize` × `ttl.chunkCompressFactor`
// audio samples and has `ttl.latentDim` × `ttl.chunkCompressFactor` channels.
struct Supertonic3Config {
    struct AEConfig {
        int64_t sampleRate = 44100;     // "sample_rate", samples per second
        int64_t baseChunkSize = 512;    // "base_chunk_size", audio samples per base chunk
    };
    struct TTLConfig {
        int64_t chunkCompressFactor = 6;  // "chunk_compress_factor", base chunks per latent frame
        int64_t latentDim = 24;           // "latent_dim", latent channels per base chunk
    };

    AEConfig ae;   // "ae"
    TTLConfig ttl; // "ttl"

    static Supertonic3Config defaults() { return {}; }

    // Reads the JSON layout of "tts.json": the objects "ae" and "ttl" with their two integer
    // keys each (further members are ignored). Throws std::invalid_argument naming what is wrong
    // when a key is missing, not an integer, or below 1.
    static Supertonic3Config fromJson(std::string_view text);
    // The same layout, keys in field order.
    std::string toJson() const;
    // The keys that set a latent's length, for a refusal of that length: "tts.json: sample_rate
    // 44100, base_chunk_size 512, chunk_compress_factor 6".
    std::string latentLengthKeysText() const;

    friend bool operator==(const Supertonic3Config& a, const Supertonic3Config& b) {
        return a.ae.sampleRate == b.ae.sampleRate && a.ae.baseChunkSize == b.ae.baseChunkSize &&
               a.ttl.chunkCompressFactor == b.ttl.chunkCompressFactor && a.ttl.latentDim == b.ttl.latentDim;
    }
};

}  // namespace sonalith
