/*
 * Loads a PocketTTS language pack from its constants_bin folder: the BOS embedding, the text
 * embedding table, the SentencePiece tokenizer, an optional BOS-before-voice vector, and per-voice
 * safetensors snapshots. Each constants file is read whole and measured in whole 4-byte floats
 * against its expected count. Failures become a LoadError that carries a kind, a payload and the
 * expected and actual counts. load reads the four files in a fixed order and stops at the first
 * error. loadVoice cleans the voice name before building the file name from it.
 */
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsSafetensors.hpp"
#include "Sonalith/TTS/Shared/VoiceName.hpp"

#include <cstring>
#include <span>

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the logger is created on first use.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

using LoadError = PocketTtsConstantsLoader::LoadError;

// Headerless little-endian float32 values; one to three bytes past the last whole value are ignored.
std::vector<float> floatsOf(const std::string& bytes) {
    // Integer division drops a trailing partial value; for example, 130 bytes give 32 floats and 2
    // bytes are ignored.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::string readRequired(const fs::path& file, const std::string& name) {
    std::error_code error;
    // A failed existence check counts as absent, and the error names the file by its short name,
    // not by its path.
    if (!fs::exists(file, error)) throw LoadError::fileNotFound(name);
    return readFileText(file);
}

std::vector<float> loadBosEmbedding(const fs::path& constants) {
    const std::string bytes = readRequired(constants / "bos_emb.bin", "bos_emb");
    // The count is in whole floats, so files of 128 to 131 bytes all pass as 32.
    const auto count = static_cast<int64_t>(bytes.size() / 4);
    if (count != 32) throw LoadError::invalidSize("bos_emb", 32, count);
    return floatsOf(bytes);
}

std::vector<float> loadTextEmbedTable(const fs::path& constants) {
    const std::string bytes = readRequired(constants / "text_embed_table.bin", "text_embed_table");
    const auto count = static_cast<int64_t>(bytes.size() / 4);
    // The table must hold a nonzero multiple of 1024 floats. The byte check rejects files under 4
    // bytes, which would count as 0 and pass the modulo test; for example, 2048 floats pass and
    // 1500 fail.
    if (bytes.size() < 4 || count % 1024 != 0) throw LoadError::invalidSize("text_embed_table", 1024, count);
    return floatsOf(bytes);
}

std::shared_ptr<const SentencePieceTokenizer> loadTokenizer(const fs::path& constants) {
    const std::string bytes = readRequired(constants / "tokenizer.model", "tokenizer.model");
    try {
        // The tokenizer parses the bytes as they stand, and only its ParseError is translated;
        // other exceptions pass on unchanged.
        return std::make_shared<const SentencePieceTokenizer>(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }
}

// A parse error's case name alone ("invalidUtf8") does not tell a user what is wrong with the file.
std::string tokenizerProblem(const std::string& caseName) {
    // Any case name not listed here gets the generic description.
    if (caseName == "unexpectedEnd") return "it ends inside a field";
    if (caseName == "invalidData") return "it holds a group, an unknown wire type or a varint longer than 64 bits";
    if (caseName == "invalidUtf8") return "a piece's text is not UTF-8";
    return "it cannot be read";
}

std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& constants) {
    const fs::path file = constants / "bos_before_voice.bin";
    std::error_code error;
    // The file is optional: when it is absent, the bundle's field stays empty and only a debug
    // line is logged.
    if (!fs::exists(file, error)) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail "
                       "until the language pack is updated");
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = readFileText(file);
    } catch (const fs::filesystem_error&) {
        if (!fs::exists(file, error)) throw LoadError::fileNotFound("bos_before_voice");
        throw;
    }
    const auto count = static_cast<int64_t>(bytes.size() / 4);
    // Unlike the text table, this file must hold exactly 1024 floats.
    if (count != 1024) throw LoadError::invalidSize("bos_before_voice", 1024, count);
    return floatsOf(bytes);
}

}  // namespace

PocketTtsConstantsLoader::LoadError::LoadError(Kind kind, std::string payload, int64_t expected, int64_t actual,
                                               const std::string& message)
    : SonalithError(message), kind(kind), payload(std::move(payload)), expected(expected), actual(actual) {}

LoadError LoadError::fileNotFound(std::string what) {
    // The payload keeps only the name that was passed in; both counts stay 0 outside invalidSize.
    const std::string message = "PocketTTS language pack file not found: " + what;
    return LoadError(Kind::fileNotFound, std::move(what), 0, 0, message);
}

LoadError LoadError::invalidSize(std::string what, int64_t expected, int64_t actual) {
    // For example, invalidSize("bos_emb", 32, 31) gives the message "bos_emb (expected 32, actual
    // 31)".
    const std::string message =
        what + " (expected " + std::to_string(expected) + ", actual " + std::to_string(actual) + ")";
    return LoadError(Kind::invalidSize, std::move(what), expected, actual, message);
}

LoadError LoadError::malformed(std::string what) {
    // The message is the description itself, with no prefix.
    const std::string message = what;
    return LoadError(Kind::malformed, std::move(what), 0, 0, message);
}

LoadError LoadError::tokenizerLoadFailed(std::string description) {
    // For example, the description "invalidUtf8" gives "tokenizer.model is not a SentencePiece
    // model: a piece's text is not UTF-8 (invalidUtf8)".
    const std::string message =
        "tokenizer.model is not a SentencePiece model: " + tokenizerProblem(description) + " (" + description + ")";
    return LoadError(Kind::tokenizerLoadFailed, std::move(description), 0, 0, message);
}

// The order is fixed: the BOS embedding, the table, the tokenizer, then the optional file. The
// first failure throws, and nothing partial is returned.
PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& packFolder) {
    const fs::path constants = packFolder / "constants_bin";
    PocketTtsConstantsBundle bundle;
    bundle.bosEmbedding = loadBosEmbedding(constants);
    bundle.textEmbedTable = loadTextEmbedTable(constants);
    bundle.tokenizer = loadTokenizer(constants);
    bundle.bosBeforeVoice = loadBosBeforeVoiceIfPresent(constants);
    // Logs only the folder's last component, not the full path.
    logger().info("Loaded PocketTTS constants from " + packFolder.filename().string());
    return bundle;
}

std::string PocketTtsConstantsLoader::voiceLabel(const std::string& voiceName) { return cleanedVoiceName(voiceName); }

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voiceName, const fs::path& packFolder) {
    const std::string label = voiceLabel(voiceName);
    // A name that cleans to nothing is rejected as fileNotFound, with the raw name in the payload.
    if (label.empty()) throw LoadError::fileNotFound("invalid voice name: " + voiceName);
    const fs::path file = packFolder / "constants_bin" / (label + ".safetensors");
    std::error_code error;
    if (!fs::exists(file, error)) throw LoadError::fileNotFound(label + ".safetensors");
    PocketTtsVoiceCacheSnapshot snapshot = PocketTtsSafetensors::loadVoiceSnapshot(file, label);
    logger().info("Loaded PocketTTS voice '" + label + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // Only the snapshot comes from the file; the first two arguments are passed empty and 0.
    return PocketTtsVoiceData({}, 0, std::move(snapshot));
}

}  // namespace sonalith
