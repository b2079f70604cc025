/*
 * Loads a byte-pair-encoding tokenizer from its JSON description and turns text into token ids.
 * load checks the file, the JSON root, the model object and its "BPE" type before reading the
 * vocabulary, the merge rules and the optional added tokens; it throws a BpeTokenizerError naming
 * the first problem found. The constructor indexes merge ranks. encode prepares the text, splits
 * it into user-perceived characters, lets mergedPieces join them and maps each piece through idOf.
 * Every key passes canonicalKey both when read and when looked up, so stored and queried pieces
 * compare in the same form.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"

#include "Platform/Base/JsonReader.hpp"
#include "Sonalith/Shared/FileText.hpp"
#include "Sonalith/Shared/TextNormalization.hpp"
#include "Sonalith/Shared/TextRules.hpp"
#include "Sonalith/Shared/TextUnicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Returns true for an empty object or array, so an empty vocab or merges list passes the checks.
bool allValues(const Json& json, bool (Json::*test)() const noexcept) {
    return std::all_of(json.begin(), json.end(), [&](const Json& value) { return (value.*test)(); });
}

const Json& requiredObject(const Json& parent, const char* key, const char* fieldPath) {
    const auto found = parent.find(key);
    if (found == parent.end() || !found->is_object()) throw BpeTokenizerError::missingField(fieldPath);
    return *found;
}

// A single non-integer id rejects the whole vocab. If two pieces share a canonical key, emplace
// keeps the one seen first.
std::unordered_map<std::string, int64_t> readVocab(const Json& model) {
    const Json& vocab = requiredObject(model, "vocab", "model.vocab");
    if (!allValues(vocab, &Json::is_number_integer)) throw BpeTokenizerError::missingField("model.vocab");
    std::unordered_map<std::string, int64_t> result;
    for (const auto& [piece, id] : vocab.items()) result.emplace(canonicalKey(piece), id.get<int64_t>());
    return result;
}

// "left right": cut at the first space that has text before it; leading spaces are dropped and
// further spaces belong to the right piece.
std::optional<std::pair<std::string, std::string>> mergeRule(std::string_view entry) {
    // For example, "  a b" gives ("a", "b") and "a  b" gives ("a", " b"), while "ab" and "a " give
    // nothing.
    const size_t start = entry.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    entry.remove_prefix(start);
    const size_t space = entry.find(' ');
    if (space == std::string_view::npos || space + 1 >= entry.size()) return std::nullopt;
    return std::pair{canonicalKey(entry.substr(0, space)), canonicalKey(entry.substr(space + 1))};
}

std::vector<std::pair<std::string, std::string>> readMerges(const Json& model) {
    const auto merges = model.find("merges");
    if (merges == model.end() || !merges->is_array() || !allValues(*merges, &Json::is_string)) {
        throw BpeTokenizerError::missingField("model.merges");
    }
    std::vector<std::pair<std::string, std::string>> rules;
    for (const Json& entry : *merges) {
        // Malformed entries are skipped without taking a rank, so a rule's rank is its index among
        // the kept rules.
        if (auto rule = mergeRule(entry.get_ref<const std::string&>())) rules.push_back(std::move(*rule));
    }
    return rules;
}

// Added tokens are optional. A missing or malformed list gives none, entries without string
// content or an integer id are skipped, and a later entry with the same key overwrites an earlier
// one.
std::unordered_map<std::string, int64_t> readAddedTokens(const Json& root) {
    std::unordered_map<std::string, int64_t> added;
    const auto tokens = root.find("added_tokens");
    if (tokens == root.end() || !tokens->is_array() || !allValues(*tokens, &Json::is_object)) return added;
    for (const Json& token : *tokens) {
        const auto content = token.find("content");
        const auto id = token.find("id");
        if (content == token.end() || !content->is_string() || id == token.end() || !id->is_number_integer()) continue;
        added[canonicalKey(content->get_ref<const std::string&>())] = id->get<int64_t>();
    }
    return added;
}

}  // namespace

BpeTokenizerError::BpeTokenizerError(Kind kind, std::string detail, std::string message)
    : SonalithError(std::move(message)), kind(kind), detail(std::move(detail)) {}

BpeTokenizerError BpeTokenizerError::fileNotFound(fs::path file) {
    return {Kind::fileNotFound, file.string(), "tokenizer.json not found at " + file.string()};
}

BpeTokenizerError BpeTokenizerError::invalidJSON(std::string detail) {
    return {Kind::invalidJSON, detail, "Invalid JSON: " + detail};
}

BpeTokenizerError BpeTokenizerError::missingField(std::string fieldPath) {
    return {Kind::missingField, fieldPath, "Missing required field: " + fieldPath};
}

BpeTokenizerError BpeTokenizerError::unsupportedTokenizerType(std::string type) {
    return {Kind::unsupportedTokenizerType, type, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."};
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const fs::path& folder) {
    const fs::path file = folder / "tokenizer.json";
    std::error_code error;
    // exists also reports false when the check itself fails, so an unreachable folder ends as
    // fileNotFound.
    if (!fs::exists(file, error)) throw BpeTokenizerError::fileNotFound(file);
    const std::optional<Json> parsed = tryReadJson(readFileText(file));
    if (!parsed) throw BpeTokenizerError::invalidJSON("the file is not valid JSON");
    const Json& root = *parsed;
    if (!root.is_object()) throw BpeTokenizerError::invalidJSON("Root is not a dictionary");
    const Json& model = requiredObject(root, "model", "model");
    const auto type = model.find("type");
    if (type == model.end() || !type->is_string()) throw BpeTokenizerError::missingField("model.type");
    if (type->get_ref<const std::string&>() != "BPE") {
        throw BpeTokenizerError::unsupportedTokenizerType(type->get<std::string>());
    }
    auto vocab = readVocab(model);
    auto merges = readMerges(model);
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), readAddedTokens(root));
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int64_t> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int64_t> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    // Ranks are indices into merges_; a lower rank is merged earlier.
    for (size_t rank = 0; rank < merges_.size(); ++rank) {
        rankOf_[merges_[rank].first].emplace(merges_[rank].second, rank);  // the first rule of a pair keeps its rank
    }
}

std::vector<int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                          bool prependWordBoundary) const {
    // Lower-casing comes before NFKC and the word-start marking. The optional marker goes in
    // front, so it becomes its own first piece, free to merge with what follows.
    std::string prepared = TextRules::markingWordStarts(nfkcNormalized(lowercased(text)));
    if (prependWordBoundary) prepared.insert(0, TextRules::wordStartMark);
    std::vector<int64_t> ids;
    for (const std::string& piece : mergedPieces(graphemeClusters(prepared))) ids.push_back(idOf(piece));
    return ids;
}

std::vector<std::string> BpeTokenizer::mergedPieces(std::vector<std::string> pieces) const {
    // Each round finds the lowest-ranked adjacent pair present, then joins every non-overlapping
    // occurrence of it from left to right; with the rule (a, a), the pieces a, a, a become aa, a.
    // Rounds repeat until no adjacent pair has a rank or one piece is left.
    while (pieces.size() >= 2) {
        size_t bestRank = std::numeric_limits<size_t>::max();
        const std::string* bestLeft = nullptr;
        const std::string* bestRight = nullptr;
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            const auto left = rankOf_.find(pieces[i]);
            if (left == rankOf_.end()) continue;
            const auto right = left->second.find(pieces[i + 1]);
            if (right != left->second.end() && right->second < bestRank) {
                bestRank = right->second;
                // These point at rankOf_'s own keys, which stay in place while pieces are moved
                // from during the rebuild below.
                bestLeft = &left->first;
                bestRight = &right->first;
            }
        }
        if (bestLeft == nullptr) break;
        std::vector<std::string> merged;
        merged.reserve(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i + 1 < pieces.size() && pieces[i] == *bestLeft && pieces[i + 1] == *bestRight) {
                merged.push_back(pieces[i] + pieces[i + 1]);
                ++i;
            } else {
                merged.push_back(std::move(pieces[i]));
            }
        }
        pieces = std::move(merged);
    }
    return pieces;
}

int64_t BpeTokenizer::idOf(const std::string& piece) const {
    const std::string key = canonicalKey(piece);
    // For the same key, added tokens win over the vocabulary.
    if (const auto added = addedTokens_.find(key); added != addedTokens_.end()) return added->second;
    if (const auto known = vocab_.find(key); known != vocab_.end()) return known->second;
    if (const auto added = addedTokens_.find("<unk>"); added != addedTokens_.end()) return added->second;
    if (const auto known = vocab_.find("<unk>"); known != vocab_.end()) return known->second;
    return 0;
}

}  // namespace sonalith
