#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The one error of every StyleTTS2 component. `what()` is the case's fixed English text; errors
// of a model stage carry the stage's name ("text_encoder", "duration_logits" ...).
class StyleTTS2Error : public SonalithError {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        invalidArgument,
        notInitialized,
        emptyText,
    };

    // "StyleTTS2 model file not found: <name>"
    static StyleTTS2Error modelFileNotFound(std::string name);
    // "StyleTTS2 model appears corrupted: <name> (<underlying>)"
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    // "StyleTTS2 download failed: <detail>"
    static StyleTTS2Error downloadFailed(std::string detail);
    // "StyleTTS2 reference audio could not be loaded: <detail>"
    static StyleTTS2Error unsupportedReferenceAudio(std::string detail);
    // "Text produced <tokenCount> tokens; StyleTTS2 max bucket holds <maxLength>."
    static StyleTTS2Error textTooLong(int64_t tokenCount, int64_t maxLength);
    // "No StyleTTS2 token-axis bucket fits <tokenCount> tokens (max bucket = 256)."
    static StyleTTS2Error noBucketAvailable(int64_t tokenCount);
    // "StyleTTS2 phonemization failed: <detail>"
    static StyleTTS2Error phonemizationFailed(std::string detail);
    // "StyleTTS2 <stage> inference failed: <underlying>"
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    // "StyleTTS2 <stage> tensor shape mismatch: expected <expected>, got <got>"
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    // "StyleTTS2 manager has not been initialized. Call initialize() first."
    static StyleTTS2Error notInitialized();
    // "StyleTTS2 invalid <name>: <rule> (got <value>)", for a setting refused before any stage runs
    static StyleTTS2Error invalidArgument(std::string name, std::string rule, std::string value);
    // "StyleTTS2 received empty text.", for text or IPA of nothing but white space
    static StyleTTS2Error emptyText();

    Kind kind;
    std::string detail;      // name, detail or stage, by case
    std::string underlying;  // corruptedModel, inferenceFailed
    std::string expected;    // invalidTensorShape
    std::string got;         // invalidTensorShape, invalidArgument
    int64_t tokenCount = 0;  // textTooLong, noBucketAvailable
    int64_t maxLength = 0;   // textTooLong

private:
    StyleTTS2Error(Kind kind, const std::string& message);
};

}  // namespace sonalith
