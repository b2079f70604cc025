/*
 * Loads a token vocabulary from a JSON object of strings and decodes id sequences into text. The
 * constructor reads the file and turns file and JSON errors into `TokenizerError`. It checks that
 * every member is a string, then keeps the members whose names parse as strict 64-bit integers in
 * an ordered map. Decoding joins the known pieces and normalises word-start marks and outer blanks
 * through TextRules.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include "Platform/Base/PrintableText.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/TextRules.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace sonalith {
namespace {

namespace fs = std::filesystem;

nlohmann::json readVocabularyJson(const fs::path& path) {
    try {
        // File read failures become the unreadable kind and parse failures the malformed kind;
        // each keeps the underlying message as the detail.
        return readJsonFile(path);
    } catch (const FileTextError& error) {
        throw TokenizerError::unreadable(path, error.problem);
    } catch (const JsonFileError& error) {
        throw TokenizerError::malformed(path, error.detail);
    }
}

// An optional single sign, then one or more ASCII digits, fitting in 64 bits.
std::optional<int64_t> parseStrictId(std::string_view text) {
    std::string_view digits = text;
    // A '+' is dropped before parsing because `from_chars` does not accept a leading plus. A '-'
    // is stripped only to check that a digit follows.
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    // Requiring a digit next rejects "", "+", "-", a leading space and a second sign.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    // Parsing the sign with the digits lets INT64_MIN through.
    const std::string_view parsed = negative ? text : digits;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // Overflow gives `result_out_of_range`, and trailing characters leave `end` short of the end.
    // For example, "0x7" parses only "0", so it yields nullopt.
    if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

}  // namespace

Tokenizer::Tokenizer(const fs::path& vocabPath) {
    const nlohmann::json json = readVocabularyJson(vocabPath);
    if (!json.is_object()) throw TokenizerError::notAnObjectOfStrings(vocabPath, "the top level is " + std::string(json.type_name()));
    // Every value is checked before any id is stored, so one non-string value rejects the whole
    // file, even under a name that would be skipped.
    for (const auto& [name, value] : json.items()) {
        if (!value.is_string()) {
            throw TokenizerError::notAnObjectOfStrings(vocabPath, "member \"" + printableText(name) + "\" is " + value.type_name());
        }
    }
    for (const auto& [name, value] : json.items()) {
        // Names that do not parse are skipped silently. For two names giving the same id, the
        // assignment overwrites, so the pair visited later wins.
        if (const auto id = parseStrictId(name)) idToToken_[*id] = value.get<std::string>();
    }
}

template <typename Id>
std::string Tokenizer::decodeIds(const std::vector<Id>& ids) const {
    std::string joined;
    for (const Id id : ids) {
        // Widening to int64_t lets the int and int64_t overloads share one map lookup.
        const auto found = idToToken_.find(static_cast<int64_t>(id));
        if (found != idToToken_.end()) joined += found->second;
    }
    // Marks are replaced before trimming, so a leading mark becomes a blank that the trim then
    // removes. For example, the pieces "▁he" and "llo" give " hello", then "hello".
    return std::string(TextRules::trimmedSpacesAndTabs(TextRules::replacingWordStartMarks(joined)));
}

std::string Tokenizer::decode(const std::vector<int>& ids) const { return decodeIds(ids); }
std::string Tokenizer::decode(const std::vector<int64_t>& ids) const { return decodeIds(ids); }

std::optional<std::string> Tokenizer::piece(int64_t id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

// The message is built by the factories; kind, path and detail keep its parts for callers that
// inspect them.
TokenizerError::TokenizerError(Kind kind, fs::path path, std::string detail, const std::string& message)
    : SonalithError(message), kind(kind), path(std::move(path)), detail(std::move(detail)) {}

TokenizerError TokenizerError::unreadable(const fs::path& path, const std::string& reason) {
    return TokenizerError(Kind::unreadable, path, reason, "Cannot read vocabulary \"" + printableText(path.string()) + "\": " + reason);
}

TokenizerError TokenizerError::malformed(const fs::path& path, const std::string& reason) {
    return TokenizerError(Kind::malformed, path, reason, "Vocabulary \"" + printableText(path.string()) + "\" is not valid JSON: " + reason);
}

TokenizerError TokenizerError::notAnObjectOfStrings(const fs::path& path, const std::string& found) {
    return TokenizerError(Kind::notAnObjectOfStrings, path, found,
                          "Vocabulary \"" + printableText(path.string()) + "\" must be a JSON object of strings: " + found);
}

}  // namespace sonalith
