/*
 * Builds every StyleTTS2Error case. The private constructor hands the finished English text to
 * SonalithError and sets the kind. Each static factory composes its message, then moves its
 * arguments into the public fields that case uses and leaves the others empty or zero. Callers
 * throw the returned value, and nothing here keeps state.
 */
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <utility>

namespace sonalith {

StyleTTS2Error::StyleTTS2Error(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    // The message is built from `name` before `name` is moved into `detail`; moving first would
    // put a moved-from string into the message.
    StyleTTS2Error error(Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name);
    error.detail = std::move(name);
    return error;
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    StyleTTS2Error error(Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")");
    error.detail = std::move(name);
    error.underlying = std::move(underlying);
    return error;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string detail) {
    StyleTTS2Error error(Kind::downloadFailed, "StyleTTS2 download failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string detail) {
    StyleTTS2Error error(Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + detail);
    error.detail = std::move(detail);
    return error;
}

// For example, textTooLong(300, 256) reads "Text produced 300 tokens; StyleTTS2 max bucket holds
// 256." and stores both numbers in their fields.
StyleTTS2Error StyleTTS2Error::textTooLong(int64_t tokenCount, int64_t maxLength) {
    StyleTTS2Error error(Kind::textTooLong, "Text produced " + std::to_string(tokenCount) +
                                                " tokens; StyleTTS2 max bucket holds " + std::to_string(maxLength) + ".");
    error.tokenCount = tokenCount;
    error.maxLength = maxLength;
    return error;
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(int64_t tokenCount) {
    // The limit in the text comes from the last entry of bucketTokenSizes, 256, not from an
    // argument, so only tokenCount is stored.
    StyleTTS2Error error(Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                                      " tokens (max bucket = " +
                                                      std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ").");
    error.tokenCount = tokenCount;
    return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string detail) {
    StyleTTS2Error error(Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    StyleTTS2Error error(Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying);
    // The stage name goes into `detail`, so callers read the stage from the same field that other
    // cases use for a name.
    error.detail = std::move(stage);
    error.underlying = std::move(underlying);
    return error;
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    StyleTTS2Error error(Kind::invalidTensorShape,
                         "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got);
    error.detail = std::move(stage);
    error.expected = std::move(expected);
    error.got = std::move(got);
    return error;
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    // Carries no detail fields, only its kind and text.
    return StyleTTS2Error(Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first.");
}

StyleTTS2Error StyleTTS2Error::invalidArgument(std::string name, std::string rule, std::string value) {
    // `rule` appears only in the message; no field keeps it.
    StyleTTS2Error error(Kind::invalidArgument, "StyleTTS2 invalid " + name + ": " + rule + " (got " + value + ")");
    error.detail = std::move(name);
    error.got = std::move(value);
    return error;
}

StyleTTS2Error StyleTTS2Error::emptyText() { return StyleTTS2Error(Kind::emptyText, "StyleTTS2 received empty text."); }

}  // namespace sonalith
