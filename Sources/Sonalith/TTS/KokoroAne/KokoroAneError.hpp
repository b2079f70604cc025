#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The error of the Kokoro synthesiser, its model store and downloader, its English phonemizer
// and the Mandarin front end. `what()` is the case's fixed description; file locations are
// printed as plain (decoded) paths.
class KokoroAneError : public SonalithError {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        audioConversionFailed,
    };

    // "KokoroAne model '<name>' not loaded. Call initialize() first."
    static KokoroAneError modelNotLoaded(std::string name);
    // "KokoroAne download failed: <detail>"
    static KokoroAneError downloadFailed(std::string detail);
    // "KokoroAne vocab.json not found at <path>."
    static KokoroAneError vocabMissing(std::filesystem::path path);
    // "KokoroAne vocab.json at <path> is malformed: <detail>"
    static KokoroAneError vocabParseFailed(std::filesystem::path path, std::string detail);
    // "KokoroAne voice pack not found at <path>."
    static KokoroAneError voicePackMissing(std::filesystem::path path);
    // "KokoroAne voice pack is invalid: <detail>"
    static KokoroAneError invalidVoicePack(std::string detail);
    // "KokoroAne phoneme sequence has <count> characters (max 510)."
    static KokoroAneError phonemeSequenceTooLong(int64_t count);
    // "KokoroAne input processing failed: <detail>"
    static KokoroAneError inputProcessingFailed(std::string detail);
    // "KokoroAne PostAlbert produced T_a=<have> frames > MAX_FRAMES=<cap>. Chunk the input."
    static KokoroAneError acousticFramesExceedCap(int64_t have, int64_t cap);
    // "KokoroAne stage '<stage>' failed: <the underlying error's message>"
    static KokoroAneError predictionFailed(std::string stage, const std::exception& underlying);
    // "KokoroAne stage '<stage>' returned unexpected shape (expected <expected>, got <got>)."
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    // "KokoroAne audio conversion failed: <detail>"
    static KokoroAneError audioConversionFailed(std::string detail);

    Kind kind;
    std::string detail;          // the name, detail or stage, by case
    std::string underlyingMessage;  // predictionFailed
    std::filesystem::path path;  // vocabMissing, vocabParseFailed, voicePackMissing
    int64_t count = 0;           // phonemeSequenceTooLong; `have` of acousticFramesExceedCap
    int64_t cap = 0;             // acousticFramesExceedCap
    std::string expected;        // unexpectedOutputShape
    std::string got;             // unexpectedOutputShape

private:
    KokoroAneError(Kind kind, const std::string& message);
};

}  // namespace sonalith
