#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonalith::testsupport {

// Writers of the Pocket TTS file formats, for tests that need a file whose content they know.

// A SentencePiece model file (protocol-buffers wire format): one piece message (field 1) per
// entry, holding its text (field 1) and its score (field 2, fixed32), plus a piece type field
// and a trailing settings message that readers skip.
std::string sentencePieceModelBytes(const std::vector<std::pair<std::string, float>>& pieces);

// Protocol-buffers pieces for hand-made malformed files.
std::string protoVarint(uint64_t value);
std::string protoTag(uint32_t field, uint32_t wireType);
std::string protoLengthDelimited(uint32_t field, const std::string& payload);

// Headerless little-endian float32 bytes.
std::string floatBytes(const std::vector<float>& values);

// One safetensors tensor: name, dtype, shape and raw data.
struct SafetensorsEntry {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    std::string data;
};
// A safetensors file: header length, JSON header (with "__metadata__"), the data in order.
std::string safetensorsBytes(const std::vector<SafetensorsEntry>& entries);

// A shipped voice of `layers` layers and `seqLen` positions: layer i's cache holds
// `layerValues(i, k)` at flat index k, its offset is `offset`.
std::string voiceSafetensorsBytes(int64_t layers, int64_t seqLen, int64_t offset,
                                  float (*layerValue)(int64_t layer, int64_t index));

}  // namespace sonalith::testsupport
