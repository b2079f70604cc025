#pragma once

#include "Platform/Base/SonalithError.hpp"

#include <string>

namespace sonalith {

// Every failure of the Cohere recogniser's own: each case is a fixed prefix followed by a
// detail. Errors of the model runtime, of files and of the JSON parser pass through unchanged.
class CohereAsrError : public SonalithError {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string detail);     // "Model not found: " + detail
    static CohereAsrError encodingFailed(std::string detail);    // "Encoding failed: " + detail
    static CohereAsrError decodingFailed(std::string detail);    // "Decoding failed: " + detail
    static CohereAsrError invalidInput(std::string detail);      // "Invalid input: " + detail
    static CohereAsrError generationFailed(std::string detail);  // "Generation failed: " + detail

    Kind kind;
    std::string detail;

private:
    CohereAsrError(Kind kind, std::string detail, std::string message);
};

}  // namespace sonalith
