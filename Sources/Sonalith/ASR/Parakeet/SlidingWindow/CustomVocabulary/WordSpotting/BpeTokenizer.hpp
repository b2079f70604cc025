#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonalith {

// Why a "tokenizer.json" could not be read.
class BpeTokenizerError : public SonalithError {
public:
    enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

    // "tokenizer.json not found at " + the file's path
    static BpeTokenizerError fileNotFound(std::filesystem::path file);
    // "Invalid JSON: " + detail
    static BpeTokenizerError invalidJSON(std::string detail);
    // "Missing required field: " + field path
    static BpeTokenizerError missingField(std::string fieldPath);
    // "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."
    static BpeTokenizerError unsupportedTokenizerType(std::string type);

    Kind kind;
    std::string detail;  // the path, the JSON problem, the field path or the type found

private:
    BpeTokenizerError(Kind kind, std::string detail, std::string message);
};

// Encodes text into the token ids of a byte-pair-encoding model read from "tokenizer.json":
// lower-cased and NFKC-normalised, spaces turned into the word-boundary marker "▁" (U+2581),
// split into user-perceived characters and merged pair by pair in rank order. It only encodes.
//
// Pieces are looked up in NFC form, so canonically equivalent texts meet. Immutable after
// loading; `encode` may run on any number of threads at once.
class BpeTokenizer {
public:
    // Reads `<folder>/tokenizer.json`. Throws BpeTokenizerError, or std::filesystem_error when
    // the file cannot be read.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    BpeTokenizer(std::unordered_map<std::string, int64_t> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int64_t> addedTokens);

    // `addSpecialTokens` changes nothing: no begin or end token is ever added. A piece that is
    // neither an added token nor in the vocabulary becomes the id of "<unk>" (added tokens
    // first), or 0 when there is none.
    std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens, bool prependWordBoundary) const;

    const std::unordered_map<std::string, int64_t>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int64_t>& addedTokens() const { return addedTokens_; }

private:
    std::vector<std::string> mergedPieces(std::vector<std::string> pieces) const;
    int64_t idOf(const std::string& piece) const;

    std::unordered_map<std::string, int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int64_t> addedTokens_;
    // The lowest rank of each (left, right) pair, so that a merge pass is one look-up per pair.
    std::unordered_map<std::string, std::unordered_map<std::string, size_t>> rankOf_;
};

}  // namespace sonalith
