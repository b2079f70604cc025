#pragma once

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith::PocketTtsSafetensors {

// One tensor of a safetensors file; `byteOffset` counts from the start of the file.
struct SafetensorsTensor {
    std::string dtype;
    std::vector<int64_t> shape;
    int64_t byteOffset = 0;
    int64_t byteCount = 0;
};

// The tensors the header describes (8-byte little-endian header length, a JSON object, then
// the data). Every offset sum is checked, so no tensor reaches past the file. Throws
// PocketTtsConstantsLoader::LoadError; every message starts with `label` + ".safetensors".
std::map<std::string, SafetensorsTensor> parse(std::string_view bytes, const std::string& label);

// The key-value cache snapshot of a shipped voice: "transformer.layers.<i>.self_attn/cache"
// (F32 [2, 1, S, 16, 64]) and ".../offset" (I64 [1]) for layers 0, 1, ... without gap.
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& file, const std::string& label);

}  // namespace sonalith::PocketTtsSafetensors
