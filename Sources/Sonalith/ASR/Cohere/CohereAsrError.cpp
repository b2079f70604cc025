/*
 * Builds each CohereAsrError through a named factory that pairs a Kind with a message made of a
 * fixed prefix and the caller's detail. The private constructor passes that message to
 * SonalithError. It keeps the kind and the unprefixed detail for callers that branch on them.
 */
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"

#include <utility>

namespace sonalith {

// The base class receives the composed message, while `detail` keeps the caller's text without its
// prefix.
CohereAsrError::CohereAsrError(Kind kind, std::string detail, std::string message)
    : SonalithError(std::move(message)), kind(kind), detail(std::move(detail)) {}

CohereAsrError CohereAsrError::modelNotFound(std::string detail) {
    // The message is built before `detail` is moved into the constructor call. If the
    // concatenation were written as an argument, the order in which the parameters are initialised
    // could let it read a moved-from string.
    std::string message = "Model not found: " + detail;
    return CohereAsrError(Kind::modelNotFound, std::move(detail), std::move(message));
}

CohereAsrError CohereAsrError::encodingFailed(std::string detail) {
    std::string message = "Encoding failed: " + detail;
    return CohereAsrError(Kind::encodingFailed, std::move(detail), std::move(message));
}

CohereAsrError CohereAsrError::decodingFailed(std::string detail) {
    std::string message = "Decoding failed: " + detail;
    return CohereAsrError(Kind::decodingFailed, std::move(detail), std::move(message));
}

CohereAsrError CohereAsrError::invalidInput(std::string detail) {
    std::string message = "Invalid input: " + detail;
    return CohereAsrError(Kind::invalidInput, std::move(detail), std::move(message));
}

CohereAsrError CohereAsrError::generationFailed(std::string detail) {
    std::string message = "Generation failed: " + detail;
    return CohereAsrError(Kind::generationFailed, std::move(detail), std::move(message));
}

}  // namespace sonalith
