#pragma once

#include <cstdint>
#include <string>

#include "Platform/Base/SonalithError.hpp"

namespace sonalith {

// The error of the diarizer timeline and its records. The two misalignment cases carry the
// number of values handed in and the speaker count they should be a multiple of;
// `invalidConfiguration` names a setting or snapshot the timeline cannot work with (no slots,
// a frame duration that turns seconds into no frame count, fewer scratches than slots).
class DiarizerTimelineError : public SonalithError {
public:
    enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions, invalidConfiguration };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t speakerCount);
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t speakerCount);
    static DiarizerTimelineError invalidConfiguration(std::string detail);

    Kind kind;
    std::int64_t count = 0;
    std::int64_t speakerCount = 0;
    std::string detail;

private:
    DiarizerTimelineError(Kind kind, const std::string& message);
};

}  // namespace sonalith
