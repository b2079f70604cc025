/*
 * Reads safetensors files from memory and turns a shipped voice's file into a key-value cache
 * snapshot. parse decodes the 8-byte header length and the JSON header, and describeTensor turns
 * each entry into an absolute byte range checked against the file size. loadVoiceSnapshot then
 * groups the tensors by layer through layerEntries and requires matching, gap-free layer indices
 * through checkLayerNumbers. It checks every cache's shape against layer 0's, and readLayer copies
 * the cache floats and the 8-byte offset out of the same buffer. Every failure is a LoadError
 * whose message names the file.
 */
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

namespace sonalith::PocketTtsSafetensors {

namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr std::string_view layerPrefix = "transformer.layers.";

// Formats values for error messages, e.g. {2, 1, 5} as "[2, 1, 5]".
std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// A JSON number as an integer (fractions cut toward zero); none for anything else or a value
// outside the signed 64-bit range.
std::optional<int64_t> integerOf(const nlohmann::json& value) {
    // The JSON library keeps signed and unsigned integers apart; an unsigned value above int64 max
    // is refused so it cannot wrap negative.
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(int64Max)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_float()) {
        // Truncation turns 3.9 into 3 and -2.5 into -2. The bound sits just inside int64's range,
        // so the cast cannot overflow, and NaN fails both comparisons and is refused.
        const double number = std::trunc(value.get<double>());
        if (!(number >= -9.2e18 && number <= 9.2e18)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    return std::nullopt;
}

SafetensorsTensor describeTensor(const std::string& key, const nlohmann::json& entry, int64_t dataStart,
                                 int64_t fileSize, const std::string& file) {
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    // All three keys must be present with the right JSON types, and data_offsets must hold exactly
    // two elements.
    if (entry.empty() || dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
        throw LoadError::malformed(file + ": malformed entry '" + printableText(key) + "'");
    }
    SafetensorsTensor tensor;
    tensor.dtype = dtype->get<std::string>();
    for (const auto& dimension : *shape) {
        const auto value = integerOf(dimension);
        if (!value) throw LoadError::malformed(file + ": bad shape for '" + printableText(key) + "'");
        tensor.shape.push_back(*value);
    }
    const auto start = integerOf((*offsets)[0]);
    const auto end = integerOf((*offsets)[1]);
    // Offsets count bytes after the header; a negative one would point into the header itself.
    if (!start || !end || *start < 0) throw LoadError::malformed(file + ": bad offsets for '" + printableText(key) + "'");
    if (*end < *start) {
        throw LoadError::invalidSize(file + ": negative span for '" + printableText(key) + "'", *start, *end);
    }
    int64_t reach = 0;
    // This makes byteOffset absolute. With a 100-byte header, data starts at 108, so offsets [0,
    // 4096] give byteOffset 108 and reach 4204, which must not exceed the file size. Overflow in
    // either sum is reported with int64 max as the actual value.
    const bool wraps = __builtin_add_overflow(dataStart, *start, &tensor.byteOffset) ||
                       __builtin_add_overflow(tensor.byteOffset, *end - *start, &reach);
    if (wraps || reach > fileSize) {
        throw LoadError::invalidSize(file + ": tensor '" + printableText(key) + "' overflows file", fileSize,
                                     wraps ? int64Max : reach);
    }
    // Readers take element counts from this byte count.
    tensor.byteCount = *end - *start;
    return tensor;
}

// Cache and offset tensors keyed by numeric layer index, so iteration runs 2 before 10, unlike the
// string-keyed tensor map.
struct LayerEntries {
    std::map<int64_t, SafetensorsTensor> caches;
    std::map<int64_t, SafetensorsTensor> offsets;
};

LayerEntries layerEntries(const std::map<std::string, SafetensorsTensor>& tensors) {
    LayerEntries entries;
    for (const auto& [name, tensor] : tensors) {
        if (!name.starts_with(layerPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(layerPrefix.size());
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        // Entries whose index does not parse are ignored; a parsed index below zero is later
        // rejected by checkLayerNumbers.
        const auto layer = TextRules::parseSignedDecimal(rest.substr(0, dot));
        if (!layer) continue;
        // ending keeps the dot: "transformer.layers.3.self_attn/cache" gives layer 3 and
        // ".self_attn/cache", and any other ending is ignored.
        const std::string_view ending = rest.substr(dot);
        if (ending == ".self_attn/cache") entries.caches[*layer] = tensor;
        if (ending == ".self_attn/offset") entries.offsets[*layer] = tensor;
    }
    return entries;
}

std::vector<int64_t> keysOf(const std::map<int64_t, SafetensorsTensor>& map) {
    std::vector<int64_t> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

void checkLayerNumbers(const LayerEntries& entries, const std::string& file) {
    // A file without any cache entry has no layers at all; the expected 1 and actual 0 record
    // that.
    if (entries.caches.empty()) {
        throw LoadError::invalidSize(file + ": no transformer.layers.*.self_attn/cache entries", 1, 0);
    }
    const std::vector<int64_t> caches = keysOf(entries.caches);
    const std::vector<int64_t> offsets = keysOf(entries.offsets);
    // Both index lists come out sorted, so equal vectors mean every cache has an offset and every
    // offset has a cache.
    if (caches != offsets) {
        throw LoadError::malformed(file + ": cache/offset layer indices differ (caches: " + listText(caches) +
                                   ", offsets: " + listText(offsets) + ")");
    }
    // Sorted keys are contiguous from 0 only if key e equals e at every position. [0, 1, 3] fails
    // at 2 with expected 2 and actual 3, and a list starting at 1 fails at 0.
    for (size_t e = 0; e < caches.size(); ++e) {
        if (caches[e] != static_cast<int64_t>(e)) {
            throw LoadError::invalidSize(file + ": layer indices not contiguous (gap at " + std::to_string(e) + ")",
                                         static_cast<int64_t>(e), caches[e]);
        }
    }
}

PocketTtsVoiceCacheSnapshot::LayerCache readLayer(std::string_view bytes, int64_t layer, const SafetensorsTensor& cache,
                                                  const SafetensorsTensor& offset, const std::string& file) {
    const std::string layerText = std::to_string(layer);
    if (cache.dtype != "F32") {
        throw LoadError::malformed(file + ": layer " + layerText + " cache dtype " + printableText(cache.dtype) + " (want F32)");
    }
    PocketTtsVoiceCacheSnapshot::LayerCache result;
    // The float count is byteCount / 4, and describeTensor already checked that the range lies
    // inside the buffer.
    result.cache.resize(static_cast<size_t>(cache.byteCount / 4));
    if (!result.cache.empty()) {
        // Raw bytes are copied in host byte order. The empty check keeps memcpy away from an empty
        // vector's data pointer, which may be null.
        std::memcpy(result.cache.data(), bytes.data() + cache.byteOffset, result.cache.size() * sizeof(float));
    }
    // The counter is read as exactly 8 bytes; a shorter span would read past the tensor.
    if (offset.dtype != "I64" || offset.shape != std::vector<int64_t>{1} || offset.byteCount != 8) {
        throw LoadError::malformed(file + ": layer " + layerText + " offset shape/dtype unexpected (" +
                                   listText(offset.shape) + ", " + printableText(offset.dtype) + ")");
    }
    // Copied into the int64 instead of read through a cast pointer, since the byte offset need not
    // be 8-byte aligned.
    std::memcpy(&result.offset, bytes.data() + offset.byteOffset, sizeof(int64_t));
    return result;
}

}  // namespace

std::map<std::string, SafetensorsTensor> parse(std::string_view bytes, const std::string& label) {
    const std::string file = label + ".safetensors";
    const auto size = static_cast<int64_t>(bytes.size());
    if (size < 8) throw LoadError::invalidSize(file + ": too small", 8, size);
    uint64_t headerLength = 0;
    // Little-endian: bytes 7 down to 0 are shifted in, so a file starting 0x64 00 00 00 00 00 00
    // 00 has a 100-byte header.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    // Checked before the cast to int64 so a huge length cannot turn negative.
    if (headerLength > static_cast<uint64_t>(int64Max)) {
        throw LoadError::invalidSize(file + ": header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     int64Max, size);
    }
    const auto length = static_cast<int64_t>(headerLength);
    // size is at least 8 here, so size - 8 cannot underflow; the header must fit in the bytes
    // after the length prefix.
    if (length > size - 8) throw LoadError::invalidSize(file + ": header overflow", size, length);
    nlohmann::json header;
    try {
        header = readJson(bytes.substr(8, static_cast<size_t>(length)));
    } catch (const nlohmann::json::exception& error) {
        throw LoadError::malformed(file + ": header JSON parse failed: " + printableText(error.what()));
    }
    if (!header.is_object()) throw LoadError::malformed(file + ": header is not a JSON object");
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header.items()) {
        // The metadata block and any non-object value describe no tensor and are skipped.
        if (key == "__metadata__" || !entry.is_object()) continue;
        // Tensor data begins right after the prefix and the header, at 8 + length.
        tensors[key] = describeTensor(key, entry, 8 + length, size, file);
    }
    return tensors;
}

PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& path, const std::string& label) {
    const std::string file = label + ".safetensors";
    // The whole file is read into one string that lives for this call, so the views handed to
    // parse and readLayer stay valid.
    const std::string bytes = readFileText(path);
    const LayerEntries entries = layerEntries(parse(bytes, label));
    checkLayerNumbers(entries, file);
    // at(0) cannot throw, because checkLayerNumbers guarantees that layer 0 exists.
    const std::vector<int64_t>& shape0 = entries.caches.at(0).shape;
    // Layer 0's shape must be [2, 1, S, 16, 64] with S at least 0. S becomes cacheSeqLen, and
    // every other layer must match this shape exactly.
    if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[2] < 0 || shape0[3] != 16 || shape0[4] != 64) {
        throw LoadError::malformed(file + ": unexpected cache shape " + listText(shape0));
    }
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = shape0[2];
    for (const auto& [layer, cache] : entries.caches) {
        if (cache.shape != shape0) {
            throw LoadError::malformed(file + ": cache shape mismatch at layer " + std::to_string(layer) + " (" +
                                       listText(cache.shape) + " vs " + listText(shape0) + ")");
        }
        // offsets.at(layer) cannot throw, since the cache and offset index sets were proven equal.
        // Layers are appended in index order, so layers[i] is layer i.
        snapshot.layers.push_back(readLayer(bytes, layer, cache, entries.offsets.at(layer), file));
    }
    return snapshot;
}

}  // namespace sonalith::PocketTtsSafetensors
