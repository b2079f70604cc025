#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

class BpeTokenizer;

class CtcTokenizerError : public SonalithError {
public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    // "tokenizer.json not found at " + the folder's path
    static CtcTokenizerError tokenizerNotFound(std::filesystem::path folder);
    // "Missing required file '" + name + "' in " + the folder's path
    static CtcTokenizerError missingFile(std::string name, std::filesystem::path folder);
    // "Failed to initialize HuggingFace tokenizer: " + the underlying error's message
    static CtcTokenizerError initializationFailed(std::exception_ptr underlying, std::string underlyingMessage);
    // "Application Support directory not found"
    static CtcTokenizerError applicationSupportNotFound();

    Kind kind;
    std::filesystem::path folder;
    std::string fileName;
    std::exception_ptr underlying;  // initializationFailed: the loader's error, whole

private:
    CtcTokenizerError(Kind kind, std::string message);
};

// The tokenizer of the context-biasing path: turns vocabulary terms and transcript words into
// CTC token ids, as a word that begins after a space ("▁" in front) or as a piece that continues
// a word. Immutable once loaded; safe to share between threads.
class CtcTokenizer {
public:
    // Reads "tokenizer.json" of a CTC model folder. Throws tokenizerNotFound, or
    // initializationFailed wrapping any error of the BPE loader or of reading the file.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    // The same from the default folder (always the ctc110m bundle's folder).
    static std::shared_ptr<const CtcTokenizer> load();
    // The models directory joined with "parakeet-ctc-110m-coreml"; creates and tests nothing.
    static std::filesystem::path getCtcModelDirectory();

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer);

    std::vector<int64_t> encode(std::string_view text) const;
    std::vector<int64_t> encodeWithoutBoundary(std::string_view text) const;
    // The boundary form, then the continuing form when it differs.
    std::vector<std::vector<int64_t>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace sonalith
