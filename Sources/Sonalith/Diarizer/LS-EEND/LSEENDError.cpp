/*
 * Each factory pairs its Kind with a message through the private constructor. invalidAudio
 * prefixes its detail with "Invalid audio: ", notInitialized carries a fixed text, and the others
 * keep the given text unchanged.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDError.hpp"

namespace sonalith {

LSEENDError::LSEENDError(Kind kind, const std::string& text) : SonalithError(text), kind(kind) {}

LSEENDError LSEENDError::initializationFailed(std::string text) { return {Kind::initializationFailed, text}; }
LSEENDError LSEENDError::inferenceFailed(std::string text) { return {Kind::inferenceFailed, text}; }
LSEENDError LSEENDError::invalidInputSize(std::string text) { return {Kind::invalidInputSize, text}; }
LSEENDError LSEENDError::invalidAudio(const std::string& detail) {
    return {Kind::invalidAudio, "Invalid audio: " + detail};
}
LSEENDError LSEENDError::notInitialized() { return {Kind::notInitialized, "LS-EEND diarizer not initialized."}; }

}  // namespace sonalith
