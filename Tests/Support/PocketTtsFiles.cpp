/*
 * Builds byte strings in the protocol-buffers, raw float and safetensors formats, for tests to
 * write as files. The proto helpers nest: a tag and a length prefix wrap each payload, and
 * sentencePieceModelBytes wraps each piece's message in a further field-1 record.
 * voiceSafetensorsBytes builds one cache entry and one offset entry per layer and passes them to
 * safetensorsBytes, which computes the offsets in entry order.
 */
#include "Support/PocketTtsFiles.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace sonalith::testsupport {

// Seven bits per byte, lowest group first, with 0x80 set on every byte but the last. For example,
// 300 gives 0xAC 0x02, and 0 still gives the single byte 0x00 because the loop body runs once.
std::string protoVarint(uint64_t value) {
    std::string bytes;
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        bytes += static_cast<char>(byte);
    } while (value);
    return bytes;
}

// The key is field << 3 | wireType, so field 1 with wire type 2 gives the single byte 0x0A.
std::string protoTag(uint32_t field, uint32_t wireType) { return protoVarint((uint64_t{field} << 3) | wireType); }

std::string protoLengthDelimited(uint32_t field, const std::string& payload) {
    return protoTag(field, 2) + protoVarint(payload.size()) + payload;
}

std::string sentencePieceModelBytes(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string bytes;
    for (const auto& [text, score] : pieces) {
        std::string piece = protoLengthDelimited(1, text);
        // The score's bit pattern is emitted low byte first by shifts, so the fixed32 is
        // little-endian whatever the host order.
        uint32_t bits = 0;
        std::memcpy(&bits, &score, sizeof bits);
        piece += protoTag(2, 5);
        for (int i = 0; i < 4; ++i) piece += static_cast<char>((bits >> (8 * i)) & 0xFF);
        piece += protoTag(3, 0) + protoVarint(1);  // piece type NORMAL
        bytes += protoLengthDelimited(1, piece);
    }
    // A trainer-spec-like message (field 2) with a varint and a string, skipped by readers.
    bytes += protoLengthDelimited(2, protoTag(1, 0) + protoVarint(8000) + protoLengthDelimited(3, "unigram"));
    return bytes;
}

std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    // The guard keeps memcpy away from an empty vector's pointer; the bytes follow host order.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::string safetensorsBytes(const std::vector<SafetensorsEntry>& entries) {
    nlohmann::json header = nlohmann::json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    for (const auto& entry : entries) {
        // Offsets count from the start of the data block, end exclusive. A repeated name replaces
        // the earlier header entry, while both data blocks stay appended.
        header[entry.name] = {{"dtype", entry.dtype},
                              {"shape", entry.shape},
                              {"data_offsets", {data.size(), data.size() + entry.data.size()}}};
        data += entry.data;
    }
    // nlohmann::json objects keep their keys sorted, so the header lists tensors by name while the
    // data stays in entry order.
    const std::string text = header.dump();
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((uint64_t{text.size()} >> (8 * i)) & 0xFF);
    return bytes + text + data;
}

std::string voiceSafetensorsBytes(int64_t layers, int64_t seqLen, int64_t offset,
                                  float (*layerValue)(int64_t layer, int64_t index)) {
    std::vector<SafetensorsEntry> entries;
    for (int64_t layer = 0; layer < layers; ++layer) {
        // Each layer holds 2 × seqLen × 1024 floats, matching the shape 2 × 1 × seqLen × 16 × 64.
        std::vector<float> cache(static_cast<size_t>(2 * seqLen * 1024));
        for (size_t k = 0; k < cache.size(); ++k) cache[k] = layerValue(layer, static_cast<int64_t>(k));
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        entries.push_back({prefix + "cache", "F32", {2, 1, seqLen, 16, 64}, floatBytes(cache)});
        std::string offsetBytes(8, '\0');
        std::memcpy(offsetBytes.data(), &offset, 8);
        entries.push_back({prefix + "offset", "I64", {1}, offsetBytes});
    }
    return safetensorsBytes(entries);
}

}  // namespace sonalith::testsupport
