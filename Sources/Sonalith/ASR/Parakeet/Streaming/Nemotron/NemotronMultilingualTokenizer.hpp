#pragma once

#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonalith {

// Decoded text of the multilingual recogniser, language tags removed, with the language of the
// first tag that has a piece.
struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;

    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

// The multilingual vocabulary ("tokenizer.json") with the ids that are language tags (pieces
// such as "<en>"). Membership in `langTagTokenIds` decides what a tag is, not the piece.
//
// Immutable after construction: shared by recognisers and model sets without locking.
class NemotronMultilingualTokenizer {
public:
    // Throws the `TokenizerError` of the base vocabulary reader unchanged.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<int64_t> langTagTokenIds);

    // The text of the non-tag ids (the base decoding, then runs of two or more U+0020 made
    // one), and the first tag's language: "<en>" gives "en", a piece without the brackets is
    // taken whole, a tag without a piece detects nothing.
    NemotronMultilingualDecoded decode(const std::vector<int64_t>& ids) const;

    // The stored piece, word-boundary marker included; none for an unknown id.
    std::optional<std::string> rawToken(int64_t id) const { return base_.rawToken(id); }

    // The first tag id (in ascending id order) whose piece is exactly "<" + code + ">".
    std::optional<int64_t> langTagTokenId(const std::string& language) const;

    const Tokenizer& base() const { return base_; }
    const std::set<int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<int64_t> langTagTokenIds_;
};

}  // namespace sonalith
