#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonalith {

// Turns a sentence, one token per character, into the polyphone model's fixed-length inputs:
// [CLS], the characters' ids ([UNK] for unknown ones), [SEP], then [PAD] up to the length; and
// remembers each character's token position. No word pieces are formed.
//
// "vocab.txt": one token a line (a line feed ends it, a carriage return before it is dropped);
// a token's id is its zero-based line number, the later line winning for a repeated token; only
// an empty last line is skipped. Immutable; safe to share between threads.
class MandarinBertTokenizer {
public:
    static constexpr int defaultMaxLength = 512;

    struct Encoded {
        std::vector<int32_t> inputIds;        // maxLength ids
        std::vector<int32_t> attentionMask;   // 1 for [CLS], characters and [SEP], then 0
        std::vector<int32_t> tokenTypeIds;    // maxLength zeros
        std::vector<int> tokenPositionForChar;  // i + 1 for each character that fit
        bool operator==(const Encoded&) const = default;
    };

    class LoadError : public SonalithError {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        // "BERT vocab is missing required special token '<token>'"
        static LoadError missingSpecialToken(std::string token);
        // "BERT vocab at <path> is empty"
        static LoadError emptyVocab(std::filesystem::path path);
        Kind kind;
        std::string token;
        std::filesystem::path path;

    private:
        LoadError(Kind kind, const std::string& message);
    };

    // Looks up [CLS], [SEP], [PAD] and [UNK] in this order; the first missing one fails.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab);
    // File and decoding errors pass on unchanged.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

    // `maxLength` must be at least 2 (a smaller one stops the program). Characters past
    // maxLength - 2 are dropped and get no position.
    Encoded encode(const std::vector<std::string>& chars, int maxLength) const;

    const std::unordered_map<std::string, int32_t>& vocab() const { return vocab_; }
    int32_t clsId() const { return clsId_; }
    int32_t sepId() const { return sepId_; }
    int32_t padId() const { return padId_; }
    int32_t unkId() const { return unkId_; }

private:
    int32_t idOf(const std::string& character) const;

    std::unordered_map<std::string, int32_t> vocab_;
    int32_t clsId_ = 0;
    int32_t sepId_ = 0;
    int32_t padId_ = 0;
    int32_t unkId_ = 0;
};

}  // namespace sonalith
