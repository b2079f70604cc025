#pragma once

#include "Platform/Base/SonalithError.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// The constant tensors and the tokenizer of one language pack ("constants_bin").
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;                           // the 32 values of bos_emb.bin
    std::vector<float> textEmbedTable;                         // rows of 1024 values, row t = token id t
    std::shared_ptr<const SentencePieceTokenizer> tokenizer;   // from tokenizer.model
    std::optional<std::vector<float>> bosBeforeVoice;          // 1024 values; absent in older packs
};

// Reads a language pack's "constants_bin" folder: the constant tensors (headerless
// little-endian float32 files), the SentencePiece model, and the shipped voices (safetensors
// key-value cache snapshots). Stateless: files are read whole on every call, nothing is kept,
// and calls may run at once on any thread. Failures are LoadError or the file system's
// std::filesystem::filesystem_error; nothing is logged on failure.
class PocketTtsConstantsLoader {
public:
    class LoadError : public SonalithError {
    public:
        enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

        // what() is "PocketTTS language pack file not found: <payload>"
        static LoadError fileNotFound(std::string what);
        // what() is "<payload> (expected <expected>, actual <actual>)"
        static LoadError invalidSize(std::string what, int64_t expected, int64_t actual);
        static LoadError malformed(std::string what);
        // `description` is the tokenizer's parse error ("unexpectedEnd"); what() is
        // "tokenizer.model is not a SentencePiece model: <what that case means> (<description>)"
        static LoadError tokenizerLoadFailed(std::string description);

        Kind kind;
        std::string payload;
        int64_t expected = 0;
        int64_t actual = 0;

    private:
        LoadError(Kind kind, std::string payload, int64_t expected, int64_t actual, const std::string& message);
    };

    // `packFolder` is the language root (the folder holding "constants_bin").
    static PocketTtsConstantsBundle load(const std::filesystem::path& packFolder);

    // The voice `voiceName` from "constants_bin/<label>.safetensors", where the label keeps
    // only the name's letters, numbers and "_" (so "../alba" reads "alba.safetensors").
    static PocketTtsVoiceData loadVoice(const std::string& voiceName, const std::filesystem::path& packFolder);

    // The name's letters, numbers (Unicode properties) and "_", in order: `cleanedVoiceName`.
    static std::string voiceLabel(const std::string& voiceName);
};

}  // namespace sonalith
