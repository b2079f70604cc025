/*
 * Builds the timeline's error values. Each factory sets the kind, composes the readable message
 * and fills only the fields its case carries; the other fields keep their defaults.
 */
#include "Sonalith/Diarizer/DiarizerTimelineError.hpp"

#include <utility>

namespace sonalith {

namespace {

// For example, ("finalized", 7, 2) gives "The number of finalized predictions (7) isn't a multiple
// of the speaker count (2)."
std::string misalignedMessage(const char* part, std::int64_t count, std::int64_t speakerCount) {
    return std::string("The number of ") + part + " predictions (" + std::to_string(count) + ") isn't a " +
           "multiple of the speaker count (" + std::to_string(speakerCount) + ").";
}

}  // namespace

DiarizerTimelineError::DiarizerTimelineError(Kind kind, const std::string& message)
    : SonalithError(message), kind(kind) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t count,
                                                                            std::int64_t speakerCount) {
    DiarizerTimelineError error(Kind::misalignedFinalizedPredictions, misalignedMessage("finalized", count, speakerCount));
    error.count = count;
    error.speakerCount = speakerCount;
    return error;
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t count,
                                                                            std::int64_t speakerCount) {
    DiarizerTimelineError error(Kind::misalignedTentativePredictions, misalignedMessage("tentative", count, speakerCount));
    error.count = count;
    error.speakerCount = speakerCount;
    return error;
}

// The message is built from detail before detail is moved into the field, because the move leaves
// detail with an unspecified value.
DiarizerTimelineError DiarizerTimelineError::invalidConfiguration(std::string detail) {
    DiarizerTimelineError error(Kind::invalidConfiguration, "Invalid timeline configuration: " + detail);
    error.detail = std::move(detail);
    return error;
}

}  // namespace sonalith
