/*
 * Builds the multilingual streaming config from metadata.json, using a fixed default wherever a
 * key yields no integer, and maps a requested language to an encoder prompt id. fromFile itself
 * checks no ranges. Prompt lookup tries looser and looser spellings of the language tag before it
 * falls back to the default prompt.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataFit.hpp"
#include "Sonalith/Shared/CheckedArithmetic.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/JsonIntegers.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"

#include <nlohmann/json.hpp>


namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<std::map<std::string, int64_t>> promptTableAt(const Json& object, const char* key) {
    const auto found = object.find(key);
    // A missing table, or one that is not an object, leaves the config's dictionary unchanged.
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, int64_t> table;
    for (const auto& [code, element] : found->items()) {
        const auto value = jsonInteger(element);
        // A single non-integer value discards the whole table rather than keeping the readable
        // entries.
        if (!value) return std::nullopt;
        table[code] = *value;
    }
    return table;
}

std::string replacingUnderscores(std::string code) {
    for (char& c : code) {
        if (c == '_') c = '-';
    }
    return code;
}

// The code split at its first "-", empty pieces dropped.
std::vector<std::string> firstDashPieces(const std::string& code) {
    const size_t dash = code.find('-');
    std::vector<std::string> pieces;
    // The second piece is everything after the first dash, so "zh-Hant-TW" gives zh and Hant-TW. A
    // leading or trailing dash yields a single piece.
    for (std::string piece : {code.substr(0, dash), dash == std::string::npos ? std::string() : code.substr(dash + 1)}) {
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    return pieces;
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const fs::path& metadataPath) {
    const Json json = readJsonFile(metadataPath);
    if (!json.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");
    NemotronMultilingualStreamingConfig config;
    config.chunkMelFrames = jsonIntegerAt(json, "chunk_mel_frames").value_or(112);
    config.sampleRate = jsonIntegerAt(json, "sample_rate").value_or(16000);
    config.melFeatures = jsonIntegerAt(json, "mel_features").value_or(128);
    // This default is derived from the chunk length read above: 112 frames give 1120 ms. The
    // multiply saturates, so a huge frame count cannot wrap.
    config.chunkMs = jsonIntegerAt(json, "chunk_ms").value_or(saturatingMultiply(config.chunkMelFrames, 10));
    config.preEncodeCache = jsonIntegerAt(json, "pre_encode_cache").value_or(9);
    // The default adds 9 frames to the chunk, so 112 becomes 121.
    config.totalMelFrames = jsonIntegerAt(json, "total_mel_frames").value_or(saturatingAdd(config.chunkMelFrames, 9));
    const auto vocabSize = jsonIntegerAt(json, "vocab_size");
    config.vocabSize = vocabSize.value_or(13087);
    // Without blank_idx, the blank sits at the vocabulary size, just past the last token, using
    // the file's vocab_size when it is present.
    config.blankIdx = jsonIntegerAt(json, "blank_idx").value_or(vocabSize.value_or(13087));
    config.encoderDim = jsonIntegerAt(json, "encoder_dim").value_or(1024);
    config.decoderHidden = jsonIntegerAt(json, "decoder_hidden").value_or(640);
    config.decoderLayers = jsonIntegerAt(json, "decoder_layers").value_or(2);
    if (auto shape = jsonIntegerArrayAt(json, "cache_channel_shape")) config.cacheChannelShape = std::move(*shape);
    if (auto shape = jsonIntegerArrayAt(json, "cache_time_shape")) config.cacheTimeShape = std::move(*shape);
    config.numPrompts = jsonIntegerAt(json, "num_prompts").value_or(128);
    config.defaultPromptId = jsonIntegerAt(json, "default_prompt_id").value_or(101);
    if (auto table = promptTableAt(json, "prompt_dictionary")) config.promptDictionary = std::move(*table);
    // Duplicate ids collapse in the set.
    if (auto ids = jsonIntegerArrayAt(json, "lang_tag_token_ids")) config.langTagTokenIds = std::set<int64_t>(ids->begin(), ids->end());
    return config;
}

int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    // No language, or an empty one, selects the default prompt; so does an unknown one below.
    if (!language || language->empty()) return defaultPromptId;
    return knownPromptId(*language).value_or(defaultPromptId);
}

std::optional<int64_t> NemotronMultilingualStreamingConfig::knownPromptId(const std::string& language) const {
    auto lookup = [this](const std::string& key) -> std::optional<int64_t> {
        const auto found = promptDictionary.find(key);
        return found == promptDictionary.end() ? std::nullopt : std::optional<int64_t>(found->second);
    };
    // "EN_us" is tried as given, then as "EN-us", then as lowercased "EN" joined to uppercased
    // "us", and then as lowercased "EN" alone. The first match wins.
    if (const auto id = lookup(language)) return id;
    const std::string normalised = replacingUnderscores(language);
    if (const auto id = lookup(normalised)) return id;
    const auto pieces = firstDashPieces(normalised);
    // Only a tag with two pieces gets the language-region form; a single piece goes straight to
    // the language-only lookup.
    if (pieces.size() == 2) {
        if (const auto id = lookup(lowercased(pieces[0]) + "-" + uppercased(pieces[1]))) return id;
    }
    if (!pieces.empty()) return lookup(lowercased(pieces[0]));
    return std::nullopt;
}

// This uses the same 160-samples-per-frame rule, and the same error for a bad frame count, as the
// English set.
int64_t NemotronMultilingualStreamingConfig::chunkSamples() const { return nemotronChunkSamples(chunkMelFrames); }

}  // namespace sonalith
