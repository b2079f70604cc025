/*
 * Loads a model version's token vocabulary from its JSON file in the version folder and returns a
 * map from token id to token text. `loadVocabulary` first checks that the file exists, then reads
 * it as an ordered JSON value and passes it to one of two readers. An array gives ids by position.
 * An object gives ids from its decimal keys. A missing file raises `modelNotFound`; a read or
 * parse failure, or a non-string token text, raises `loadingFailed`.
 */
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace sonalith {
namespace {

// Ids come from position, so ["a","b"] gives {0:"a", 1:"b"}. A single non-string element rejects
// the whole file.
std::optional<TokenVocabulary> vocabularyFromArray(const nlohmann::ordered_json& json) {
    TokenVocabulary vocabulary;
    int id = 0;
    for (const auto& element : json) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        vocabulary[id++] = element.get<std::string>();
    }
    return vocabulary;
}

// Later keys win when several parse to the same id ("1" and "+1"). Ids that parse but lie
// outside the decoder's token range can never be emitted and are left out.
std::optional<TokenVocabulary> vocabularyFromObject(const nlohmann::ordered_json& json) {
    TokenVocabulary vocabulary;
    for (const auto& [key, value] : json.items()) {
        // A non-string value rejects the whole object. A key that does not parse only drops its
        // own entry.
        if (!value.is_string()) {
            return std::nullopt;
        }
        const std::optional<int64_t> id = TextRules::parseSignedDecimal(key);
        if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) {
            continue;
        }
        vocabulary[static_cast<int>(*id)] = value.get<std::string>();
    }
    return vocabulary;
}

}  // namespace

TokenVocabulary AsrModels::loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version) {
    const std::filesystem::path path = versionFolder(directory, version) / AsrModelFiles::vocabularyFile(version);
    std::error_code existsError;
    // An error from the existence check is not thrown. It counts as "not found", so the caller
    // gets `modelNotFound`.
    if (!std::filesystem::exists(path, existsError)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(AsrModelFiles::vocabularyFile(version), path);
    }
    nlohmann::ordered_json json;
    try {
        json = readOrderedJsonFile(path);
        // The reader takes only an array or an object at the top.
        if (!json.is_array() && !json.is_object()) {
            throw std::runtime_error("the top-level value is neither an array nor an object");
        }
    } catch (const std::exception& error) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // The shape was checked above, so the value is either an array or an object at this point.
    const std::optional<TokenVocabulary> vocabulary =
        json.is_array() ? vocabularyFromArray(json) : vocabularyFromObject(json);
    if (!vocabulary) {
        throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " + path.string());
    return *vocabulary;
}

}  // namespace sonalith
