#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// The token-id-to-text table of the streaming recognisers, read from a JSON object whose member
// names are decimal token ids and whose values are SentencePiece pieces ("vocab.json",
// "tokenizer.json"). It only decodes: no encoding, no special tokens.
//
// Immutable after construction: any number of threads may read one instance at once.
class Tokenizer {
public:
    // Reads and parses the file. Member names that are not a strict decimal integer fitting in
    // 64 bits ("+7" and "-7" are, " 7", "7.0", "0x7" and "" are not) are skipped. When two names
    // give the same id ("7" and "07"), one of the two pieces is kept. Throws `TokenizerError`.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces of the known ids joined (unknown ids contribute nothing), every U+2581 turned
    // into a blank, then blanks, other space separators (Zs) and tabs trimmed at both ends; line
    // breaks and inner runs of blanks stay.
    std::string decode(const std::vector<int>& ids) const;
    std::string decode(const std::vector<int64_t>& ids) const;

    // The stored piece of one id, marker included; none for an unknown id.
    std::optional<std::string> piece(int64_t id) const;
    // The same as `piece`, under the name the raw-token callers use.
    std::optional<std::string> rawToken(int64_t id) const { return piece(id); }

    const std::map<int64_t, std::string>& vocabulary() const { return idToToken_; }

private:
    template <typename Id>
    std::string decodeIds(const std::vector<Id>& ids) const;

    std::map<int64_t, std::string> idToToken_;
};

// A vocabulary file that cannot be used.
class TokenizerError : public SonalithError {
public:
    enum class Kind { unreadable, malformed, notAnObjectOfStrings };

    // "Cannot read vocabulary \"<path>\": <reason>"
    static TokenizerError unreadable(const std::filesystem::path& path, const std::string& reason);
    // "Vocabulary \"<path>\" is not valid JSON: <parser message>"
    static TokenizerError malformed(const std::filesystem::path& path, const std::string& reason);
    // "Vocabulary \"<path>\" must be a JSON object of strings: <what was found>"
    static TokenizerError notAnObjectOfStrings(const std::filesystem::path& path, const std::string& found);

    Kind kind;
    std::filesystem::path path;
    std::string detail;

private:
    TokenizerError(Kind kind, std::filesystem::path path, std::string detail, const std::string& message);
};

}  // namespace sonalith
