/*
 * Loads the Cohere encoder, the cache-external decoder and the vocabulary, and turns decoded token
 * ids back into text. loadModels checks that the decoder file exists before loading either model,
 * then refuses a decoder without a k_cache_0 input, which the decoding loop's caches need.
 * convertTokensToText skips special and unknown ids. It collects consecutive byte-fallback pieces
 * and repairs them as UTF-8 when a normal piece or the end arrives, then replaces word-start marks
 * and trims spaces and tabs.
 */
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <nlohmann/json.hpp>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& pipelineLogger() {
    static const AppLogger logger("CoherePipeline");
    return logger;
}

// vocab.json must be an object whose values are all strings. Only keys that parse as signed
// decimals become ids, and other keys are skipped without error.
CoherePipeline::Vocabulary loadVocabulary(const fs::path& vocabDir) {
    const nlohmann::json json = readJsonFile(vocabDir / "vocab.json");
    const bool isObjectOfStrings =
        json.is_object() && std::all_of(json.begin(), json.end(), [](const nlohmann::json& value) { return value.is_string(); });
    if (!isObjectOfStrings) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    CoherePipeline::Vocabulary vocabulary;
    vocabulary.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        if (auto id = TextRules::parseSignedDecimal(key)) vocabulary[*id] = value.get<std::string>();
    }
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only after isHexDigit. OR-ing 0x20 lowercases a letter, so 'B' and 'b' both give 11.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Pending bytes are repaired as one run, so a multi-byte character split over several byte pieces
// is joined before repair.
void flushBytes(std::string& text, std::string& pendingBytes) {
    if (pendingBytes.empty()) return;
    text += TextRules::repairedUtf8(pendingBytes);
    pendingBytes.clear();
}

}  // namespace

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    // The error code keeps exists from throwing; a path that cannot be checked counts as missing.
    std::error_code ignored;
    if (!fs::exists(decoderPath, ignored)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " +
                                            std::string(variantName(decoderVariant)) + ").");
    }
    LoadedModels models;
    models.decoderVariant = decoderVariant;
    pipelineLogger().info("Loading encoder from " + encoderPath.string());
    models.encoder = ml::Model::load(encoderPath, configuration);
    pipelineLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = ml::Model::load(decoderPath, configuration);
    // Both models are loaded before this check, so a decoder that keeps its caches internally is
    // refused only after loading.
    if (models.decoder->modelDescription().input("k_cache_0") == nullptr) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    models.vocabulary = loadVocabulary(vocabDir);
    return models;
}

std::optional<uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Exactly six characters of the form "<0xHH>". For example, "<0x41>" gives 4 × 16 + 1 = 65.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece[5] != '>') return std::nullopt;
    if (!isHexDigit(piece[3]) || !isHexDigit(piece[4])) return std::nullopt;
    return static_cast<uint8_t>(hexValue(piece[3]) * 16 + hexValue(piece[4]));
}

std::string CoherePipeline::convertTokensToText(const std::vector<int64_t>& tokenIds, const Vocabulary& vocabulary) {
    std::string text;
    std::string pendingBytes;
    for (int64_t id : tokenIds) {
        // Ids at or below the start token are dropped without a vocabulary lookup.
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        auto entry = vocabulary.find(id);
        if (entry == vocabulary.end() || entry->second.empty()) continue;
        const std::string& piece = entry->second;
        // Pieces starting with "<|" are control tokens and never reach the text.
        if (piece.starts_with("<|")) continue;
        if (auto byte = parseByteFallback(piece)) {
            pendingBytes.push_back(static_cast<char>(*byte));
            continue;
        }
        // Pending bytes are written first, so text keeps the token order.
        flushBytes(text, pendingBytes);
        text += piece;
    }
    flushBytes(text, pendingBytes);
    return std::string(TextRules::trimmedSpacesAndTabs(TextRules::replacingWordStartMarks(text)));
}

}  // namespace sonalith
