/*
 * Builds the vocabulary error, composing its message from the path and the problem.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.hpp"

namespace sonalith {

// The base is initialised first, so the message reads `file` and `problem` before they are moved
// into the members.
CustomVocabularyError::CustomVocabularyError(Kind kind, std::filesystem::path file, std::string problem)
    : SonalithError("Malformed vocabulary file " + file.string() + ": " + problem),
      kind(kind),
      file(std::move(file)),
      problem(std::move(problem)) {}

CustomVocabularyError CustomVocabularyError::malformed(std::filesystem::path file, std::string problem) {
    return {Kind::malformed, std::move(file), std::move(problem)};
}

}  // namespace sonalith
