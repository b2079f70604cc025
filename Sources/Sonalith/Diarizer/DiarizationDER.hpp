#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

namespace sonalith {

// One labelled stretch of time, in seconds. Equal when all three fields are equal as numbers
// (0 equals -0; a not-a-number time equals nothing).
struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;

    bool operator==(const DERSpeakerSegment&) const = default;
};

// The score of a hypothesis diarization against a reference.
struct DERResult {
    double der = 0;             // (confusion + falseAlarm + miss) ÷ totalRefSpeech; 0 without reference speech
    double confusion = 0;       // seconds of scored reference speech given to the wrong speaker
    double falseAlarm = 0;      // seconds of scored hypothesis speech beyond the reference
    double miss = 0;            // seconds of scored reference speech beyond the hypothesis
    double totalRefSpeech = 0;  // seconds of scored reference speech, once per active reference speaker
    std::map<std::string, std::string> mapping;  // hypothesis label → reference label, mapped speakers only
};

// Frame-based diarization error rate with a forgiveness collar around every reference boundary
// and the one-to-one speaker mapping of largest total overlap (Hungarian method). Stateless; any
// thread.
struct DiarizationDER {
    // Frame f stands for time f × `frameStep`; a segment covers the frames from
    // ⌈start ÷ frameStep − 0.5⌉ up to, not including, ⌈end ÷ frameStep − 0.5⌉. `collar` is the total
    // width in seconds excluded around each reference boundary (half on each side). Labels are
    // compared within their own list; segments may overlap and come in any order; one whose start
    // is not below its end, or that has a not-a-number time, marks nothing but its label still counts.
    //
    // Throws std::invalid_argument for a `frameStep` that is not a finite number above 0, a `collar`
    // that is negative or not a number, an infinite segment time, a recording whose last frame
    // index exceeds the 64-bit range, activity grids above 2^30 frame-speaker cells (1 GiB) and
    // more than 4096 speakers in either list. One hour at 10 ms steps with dozens of speakers is
    // well inside.
    static DERResult compute(std::span<const DERSpeakerSegment> ref, std::span<const DERSpeakerSegment> hyp,
                             double frameStep, double collar);
};

}  // namespace sonalith

template <>
struct std::hash<sonalith::DERSpeakerSegment> {
    size_t operator()(const sonalith::DERSpeakerSegment& segment) const noexcept;
};
