/*
 * Builds each KokoroAneError case. The private constructor sets the kind and hands the finished
 * message to SonalithError. Each factory then stores its arguments in the fields that case uses
 * and leaves the other fields at their defaults.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneError.hpp"

#include <utility>

#include "Sonalith/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace sonalith {

// Only kind is set here; the per-case fields are filled in by the factory that calls this.
KokoroAneError::KokoroAneError(Kind kind, const std::string& message) : SonalithError(message), kind(kind) {}

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    // The message is built from name before name is moved into detail; swapping these two steps
    // would print a moved-from string.
    KokoroAneError error(Kind::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first.");
    error.detail = std::move(name);
    return error;
}

// detail appears in the message and is also kept on its own in the detail field.
KokoroAneError KokoroAneError::downloadFailed(std::string detail) {
    KokoroAneError error(Kind::downloadFailed, "KokoroAne download failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

KokoroAneError KokoroAneError::vocabMissing(std::filesystem::path path) {
    // The message embeds path.string(), while the field keeps the path object itself.
    KokoroAneError error(Kind::vocabMissing, "KokoroAne vocab.json not found at " + path.string() + ".");
    error.path = std::move(path);
    return error;
}

KokoroAneError KokoroAneError::vocabParseFailed(std::filesystem::path path, std::string detail) {
    KokoroAneError error(Kind::vocabParseFailed, "KokoroAne vocab.json at " + path.string() + " is malformed: " + detail);
    error.path = std::move(path);
    error.detail = std::move(detail);
    return error;
}

KokoroAneError KokoroAneError::voicePackMissing(std::filesystem::path path) {
    KokoroAneError error(Kind::voicePackMissing, "KokoroAne voice pack not found at " + path.string() + ".");
    error.path = std::move(path);
    return error;
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string detail) {
    KokoroAneError error(Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + detail);
    error.detail = std::move(detail);
    return error;
}

// The limit in the message comes from KokoroAneConstants::maxPhonemeLength, so it reads 510 only
// while that constant does.
KokoroAneError KokoroAneError::phonemeSequenceTooLong(int64_t count) {
    KokoroAneError error(Kind::phonemeSequenceTooLong,
                         "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max " +
                             std::to_string(KokoroAneConstants::maxPhonemeLength) + ").");
    error.count = count;
    return error;
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string detail) {
    KokoroAneError error(Kind::inputProcessingFailed, "KokoroAne input processing failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

KokoroAneError KokoroAneError::acousticFramesExceedCap(int64_t have, int64_t cap) {
    KokoroAneError error(Kind::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                                            " frames > MAX_FRAMES=" + std::to_string(cap) +
                                                            ". Chunk the input.");
    // have goes into the same count field that phonemeSequenceTooLong uses.
    error.count = have;
    error.cap = cap;
    return error;
}

KokoroAneError KokoroAneError::predictionFailed(std::string stage, const std::exception& underlying) {
    KokoroAneError error(Kind::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + underlying.what());
    error.detail = std::move(stage);
    // The underlying message is copied into a string, so the error does not depend on underlying
    // outliving it; the stage name goes into detail.
    error.underlyingMessage = underlying.what();
    return error;
}

KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    KokoroAneError error(Kind::unexpectedOutputShape, "KokoroAne stage '" + stage + "' returned unexpected shape (expected " +
                                                          expected + ", got " + got + ").");
    // detail holds the stage name here, as it does in predictionFailed.
    error.detail = std::move(stage);
    error.expected = std::move(expected);
    error.got = std::move(got);
    return error;
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string detail) {
    KokoroAneError error(Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + detail);
    error.detail = std::move(detail);
    return error;
}

}  // namespace sonalith
