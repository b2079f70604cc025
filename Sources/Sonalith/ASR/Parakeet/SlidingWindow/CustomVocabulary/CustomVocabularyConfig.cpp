/*
 * Reads and writes the custom-vocabulary JSON document. `fromJson` parses the text and checks for
 * a root object with a "terms" array. It then reads the optional top-level thresholds and each
 * term through `ObjectReader`, which throws a malformed-vocabulary error naming the source and key
 * path at the first wrong type. `toJson` writes back only the fields that are present. Keys the
 * reader never asks for are ignored.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace sonalith {
namespace {

using Json = nlohmann::json;

// Reads the members of one JSON object, naming the offending key path in every complaint.
class ObjectReader {
public:
    // Holds references to the object and the source name, so it must not outlive either; both
    // users keep it local to their own call.
    ObjectReader(const Json& object, std::string path, const std::string& source)
        : object_(object), path_(std::move(path)), source_(source) {}

    const Json* member(const char* key) const {
        const auto found = object_.find(key);
        // A JSON null counts as absent, so "weight": null reads like a missing weight, and a null
        // "terms" or "text" is reported as missing.
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    std::optional<float> number(const char* key) const {
        const Json* value = member(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_number()) fail(key, "is not a number");
        return value->get<float>();
    }

    std::optional<int64_t> integer(const char* key) const {
        const Json* value = member(key);
        if (value == nullptr) return std::nullopt;
        // Any JSON integer fits except an unsigned one above INT64_MAX: 9223372036854775808 fails
        // and -5 reads, while 3.0 is parsed as a float and fails.
        if (value->is_number_integer() && !(value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX)) {
            return value->get<int64_t>();
        }
        fail(key, "is not an integer");
    }

    std::optional<std::string> text(const char* key) const {
        const Json* value = member(key);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) fail(key, "is not a string");
        return value->get<std::string>();
    }

    std::optional<std::vector<std::string>> texts(const char* key) const {
        const Json* value = member(key);
        if (value == nullptr) return std::nullopt;
        std::vector<std::string> result;
        // An empty array reads as an empty list, unlike an absent key's nullopt; the first
        // non-string element aborts the whole read.
        if (!value->is_array()) fail(key, "is not an array of strings");
        for (const Json& element : *value) {
            if (!element.is_string()) fail(key, "is not an array of strings");
            result.push_back(element.get<std::string>());
        }
        return result;
    }

    std::optional<std::vector<int64_t>> integers(const char* key) const {
        const Json* value = member(key);
        if (value == nullptr) return std::nullopt;
        std::vector<int64_t> result;
        if (!value->is_array()) fail(key, "is not an array of integers");
        for (const Json& element : *value) {
            if (!element.is_number_integer() || (element.is_number_unsigned() && element.get<uint64_t>() > INT64_MAX)) {
                fail(key, "is not an array of integers");
            }
            result.push_back(element.get<int64_t>());
        }
        return result;
    }

    [[noreturn]] void fail(const char* key, const std::string& problem) const {
        // Member paths of a term already end in a dot, so a bad weight in the third term reads
        // "terms[2].weight" is not a number; at the root the path is empty and only the key
        // appears.
        throw CustomVocabularyError::malformed(source_, "\"" + path_ + key + "\" " + problem);
    }

private:
    const Json& object_;
    std::string path_;
    const std::string& source_;
};

CustomVocabularyTerm readTerm(const Json& json, size_t index, const std::string& source) {
    const std::string path = "terms[" + std::to_string(index) + "].";
    if (!json.is_object()) throw CustomVocabularyError::malformed(source, "\"terms[" + std::to_string(index) + "]\" is not an object");
    const ObjectReader term(json, path, source);
    std::optional<std::string> text = term.text("text");
    if (!text) throw CustomVocabularyError::malformed(source, "\"" + path + "text\" is missing");
    return CustomVocabularyTerm(std::move(*text), term.number("weight"), term.texts("aliases"), term.integers("tokenIds"),
                                term.integers("ctcTokenIds"), term.number("minSimilarity"));
}

template <typename T>
void putOptional(Json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

}  // namespace

CustomVocabularyConfig CustomVocabularyConfig::fromJson(std::string_view text, const std::string& source) {
    const std::optional<Json> parsed = tryReadJson(text);
    if (!parsed) throw CustomVocabularyError::malformed(source, "not valid JSON");
    const Json& root = *parsed;
    if (!root.is_object()) throw CustomVocabularyError::malformed(source, "the document is not a JSON object");
    const ObjectReader reader(root, "", source);
    const Json* terms = reader.member("terms");
    if (terms == nullptr) throw CustomVocabularyError::malformed(source, "\"terms\" is missing");
    if (!terms->is_array()) reader.fail("terms", "is not an array");
    // Braced initialisation evaluates its clauses in order, so a malformed "alpha" is reported
    // before later fields and before any term.
    CustomVocabularyConfig config{.alpha = reader.number("alpha"),
                                  .minCtcScore = reader.number("minCtcScore"),
                                  .minSimilarity = reader.number("minSimilarity"),
                                  .minCombinedConfidence = reader.number("minCombinedConfidence"),
                                  .minTermLength = reader.integer("minTermLength")};
    // Terms keep their array order, and the first bad term throws, so no partial config is ever
    // returned.
    for (size_t index = 0; index < terms->size(); ++index) config.terms.push_back(readTerm((*terms)[index], index, source));
    return config;
}

std::string CustomVocabularyConfig::toJson() const {
    // nlohmann::json objects keep their keys in a sorted map by default, so the written member
    // order does not follow the order of these calls.
    Json json = Json::object();
    putOptional(json, "alpha", alpha);
    // "terms" is always written, as an empty array when there are no terms, while every absent
    // optional is left out.
    json["terms"] = Json::array();
    for (const CustomVocabularyTerm& term : terms) {
        Json entry = {{"text", term.text()}};
        putOptional(entry, "weight", term.weight());
        putOptional(entry, "aliases", term.aliases());
        putOptional(entry, "tokenIds", term.tokenIds());
        putOptional(entry, "ctcTokenIds", term.ctcTokenIds());
        putOptional(entry, "minSimilarity", term.minSimilarity());
        json["terms"].push_back(std::move(entry));
    }
    putOptional(json, "minCtcScore", minCtcScore);
    putOptional(json, "minSimilarity", minSimilarity);
    putOptional(json, "minCombinedConfidence", minCombinedConfidence);
    putOptional(json, "minTermLength", minTermLength);
    return json.dump();
}

}  // namespace sonalith
