/*
 * Loads the context-biasing tokenizer from a CTC model folder and derives token ids from it in two
 * forms. `load` first checks that "tokenizer.json" exists, then hands the folder to
 * `BpeTokenizer::load`, turning any standard exception from it into `initializationFailed`. The
 * error factories build each case's message and fill only that case's fields. `encodeVariants`
 * combines the two encodings so that callers get one or two candidate token sequences per text.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

namespace fs = std::filesystem;

CtcTokenizerError::CtcTokenizerError(Kind kind, std::string message) : SonalithError(std::move(message)), kind(kind) {}

CtcTokenizerError CtcTokenizerError::tokenizerNotFound(fs::path folder) {
    CtcTokenizerError error(Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
    error.folder = std::move(folder);
    return error;
}

CtcTokenizerError CtcTokenizerError::missingFile(std::string name, fs::path folder) {
    CtcTokenizerError error(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string());
    error.fileName = std::move(name);
    error.folder = std::move(folder);
    return error;
}

CtcTokenizerError CtcTokenizerError::initializationFailed(std::exception_ptr underlying, std::string underlyingMessage) {
    CtcTokenizerError error(Kind::initializationFailed,
                            "Failed to initialize HuggingFace tokenizer: " + std::move(underlyingMessage));
    error.underlying = std::move(underlying);
    return error;
}

CtcTokenizerError CtcTokenizerError::applicationSupportNotFound() {
    return {Kind::applicationSupportNotFound, "Application Support directory not found"};
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& folder) {
    std::error_code error;
    // The error_code overload never throws: a folder that cannot be examined counts as absent and
    // gives tokenizerNotFound instead of a filesystem_error.
    if (!fs::exists(folder / "tokenizer.json", error)) throw CtcTokenizerError::tokenizerNotFound(folder);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (const std::exception& failure) {
        // `current_exception` keeps the loader's error object whole in `underlying`, while
        // `what()` only supplies the message text. Exceptions not derived from std::exception pass
        // through unwrapped.
        throw CtcTokenizerError::initializationFailed(std::current_exception(), failure.what());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

fs::path CtcTokenizer::getCtcModelDirectory() {
    // The data folder always resolves here (it falls back to the password database and then
    // the root folder), so the not-found case cannot arise on this platform.
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
}

CtcTokenizer::CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

// The two encodings differ only in the last argument passed to the BPE tokenizer.
std::vector<int64_t> CtcTokenizer::encode(std::string_view text) const { return bpeTokenizer_->encode(text, false, true); }

std::vector<int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<std::vector<int64_t>> variants{encode(text)};
    std::vector<int64_t> continuing = encodeWithoutBoundary(text);
    // When both forms give the same ids, only one variant is returned, so the result always has
    // one or two entries with the boundary form first.
    if (continuing != variants.front()) variants.push_back(std::move(continuing));
    return variants;
}

}  // namespace sonalith
