#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonalith {

// One entry of a custom vocabulary: the written form a recogniser should produce, with its
// optional weight, aliases, token ids and similarity floor. An immutable value: the
// constructor fixes `textLowercased` (full Unicode lower-casing of `text`) and clamps a given
// `minSimilarity` into 0...1 (NaN becomes 0).
class CustomVocabularyTerm {
public:
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int64_t>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int64_t>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    // Ids given by a file; the keyword spotter falls back to them when `ctcTokenIds` is absent.
    const std::optional<std::vector<int64_t>>& tokenIds() const { return tokenIds_; }
    // Ids under the CTC tokenizer, from the file or filled in by loading with CTC tokens.
    const std::optional<std::vector<int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
    const std::optional<float>& minSimilarity() const { return minSimilarity_; }
    const std::string& textLowercased() const { return textLowercased_; }
    // The ids that spotting and rescoring search for: `ctcTokenIds`, else `tokenIds`; none when
    // neither is present or the chosen list is empty (present but empty CTC ids are not replaced).
    const std::vector<int64_t>* searchableTokenIds() const;

    friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<int64_t>> tokenIds_;
    std::optional<std::vector<int64_t>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

}  // namespace sonalith
