#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The one error of every Supertonic-3 component. `what()` is the case's fixed English text;
// errors that come from a model stage carry the stage's name ("text_encoder", "vocoder" ...).
class Supertonic3Error : public SonalithError {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
        invalidArgument,
    };

    // "Supertonic3 model file not found: <name>"
    static Supertonic3Error modelFileNotFound(std::string name);
    // "Supertonic3 model appears corrupted: <name> (<underlying>)"
    static Supertonic3Error corruptedModel(std::string name, std::string underlying);
    // "Supertonic3 download failed: <detail>"
    static Supertonic3Error downloadFailed(std::string detail);
    // "Supertonic3 unsupported language '<code>'. Available: en, ko, ..., na"
    static Supertonic3Error unsupportedLanguage(std::string code);
    // "Supertonic3 voice style load failed at <path>: <underlying>"
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    // "Supertonic3 voice style <component> shape mismatch: expected [1, 50, 256], got [50, 256]"
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<int64_t> expected,
                                                    std::vector<int64_t> got);
    // "Supertonic3 unicode_indexer.json load failed: <detail>"
    static Supertonic3Error unicodeIndexerLoadFailed(std::string detail);
    // "Supertonic3 tts.json load failed: <detail>"
    static Supertonic3Error configLoadFailed(std::string detail);
    // "Supertonic3 input chunk has <charCount> chars; max chunk length is <maxLength>."
    static Supertonic3Error textTooLong(int64_t charCount, int64_t maxLength);
    // "Supertonic3 <stage> inference failed: <underlying>"
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    // "Supertonic3 <stage> tensor shape mismatch: expected <expected>, got <got>"
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    // "Supertonic3 manager has not been initialized. Call initialize() first."
    static Supertonic3Error notInitialized();
    // "Supertonic3 received empty text after normalization."
    static Supertonic3Error emptyText();
    // "Supertonic3 invalid <name>: <rule> (got <value>)": a caller's value the pipeline cannot
    // use (a negative step count, a silence too long to count in samples, a non-finite duration).
    static Supertonic3Error invalidArgument(std::string name, std::string rule, std::string value);

    // "[1, 50, 256]"
    static std::string bracketedList(const std::vector<int64_t>& values);

    Kind kind;
    std::string detail;      // name, payload text, code, path, component or stage, by case
    std::string underlying;  // corruptedModel, voiceStyleLoadFailed, inferenceFailed
    std::string expected;    // invalidTensorShape; voiceStyleShapeMismatch as a bracketed list
    std::string got;         // invalidTensorShape, invalidArgument; voiceStyleShapeMismatch as a list
    int64_t charCount = 0;   // textTooLong
    int64_t maxLength = 0;   // textTooLong

private:
    Supertonic3Error(Kind kind, const std::string& message);
};

}  // namespace sonalith
