/*
 * Reads "tts.json" into a Supertonic3Config, requiring its four sizes to be integers of at least
 * 1, and writes the same layout back. It also formats the keys that set a latent's length for use
 * in refusal messages. Every fault is reported as std::invalid_argument naming the key or object.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"

#include "Platform/Base/JsonReader.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace sonalith {

namespace {

// Throws when `object` is not a JSON object or lacks `key`, naming `where`. The returned reference
// points into `object`.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where) {
    if (!object.is_object()) throw std::invalid_argument(where + " is not an object");
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument("key \"" + std::string(key) + "\" missing in " + where);
    return *found;
}

// Every size is a count the pipeline divides and multiplies by: at least 1.
int64_t positiveInteger(const nlohmann::json& object, const char* key, const std::string& where) {
    const nlohmann::json& value = member(object, key, where);
    if (!value.is_number_integer()) throw std::invalid_argument(std::string(key) + " is not an integer");
    // An unsigned value above INT64_MAX is clamped to INT64_MAX instead of wrapping to a negative
    // number. A value such as 512.0 fails the integer test above.
    const int64_t number = value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX
                               ? INT64_MAX
                               : value.get<int64_t>();
    // For example, -3 is refused with "latent_dim must be at least 1 (got -3)".
    if (number < 1) {
        throw std::invalid_argument(std::string(key) + " must be at least 1 (got " + std::to_string(number) + ")");
    }
    return number;
}

}  // namespace

Supertonic3Config Supertonic3Config::fromJson(std::string_view text) {
    const std::optional<nlohmann::json> root = tryReadJson(text);
    if (!root) throw std::invalid_argument("not valid JSON");
    // Both objects must exist before any key is read, so a missing "ttl" is reported even when
    // "ae" is complete.
    const nlohmann::json& ae = member(*root, "ae", "tts.json");
    const nlohmann::json& ttl = member(*root, "ttl", "tts.json");
    Supertonic3Config config;
    config.ae.sampleRate = positiveInteger(ae, "sample_rate", "\"ae\"");
    config.ae.baseChunkSize = positiveInteger(ae, "base_chunk_size", "\"ae\"");
    config.ttl.chunkCompressFactor = positiveInteger(ttl, "chunk_compress_factor", "\"ttl\"");
    config.ttl.latentDim = positiveInteger(ttl, "latent_dim", "\"ttl\"");
    return config;
}

// ordered_json keeps insertion order, so "ae" comes before "ttl". fromJson on this text gives back
// an equal config when every value is at least 1.
std::string Supertonic3Config::toJson() const {
    nlohmann::ordered_json json;
    json["ae"]["sample_rate"] = ae.sampleRate;
    json["ae"]["base_chunk_size"] = ae.baseChunkSize;
    json["ttl"]["chunk_compress_factor"] = ttl.chunkCompressFactor;
    json["ttl"]["latent_dim"] = ttl.latentDim;
    return json.dump();
}

std::string Supertonic3Config::latentLengthKeysText() const {
    return "tts.json: sample_rate " + std::to_string(ae.sampleRate) + ", base_chunk_size " +
           std::to_string(ae.baseChunkSize) + ", chunk_compress_factor " + std::to_string(ttl.chunkCompressFactor);
}

}  // namespace sonalith
