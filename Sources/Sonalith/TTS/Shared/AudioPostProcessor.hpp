#pragma once

#include <span>

namespace sonalith {

// Small filters that clean a finished block of synthesised mono speech in place: a first-order
// high-pass against rumble, a second-order high shelf against harsh sibilants (the audio
// cookbook's shelf, its slope term fixed by 1.414) and a first-order low-pass against hiss.
//
// All arithmetic is 32-bit float in a fixed order, so results are the same on every build. Each
// call starts from zero filter state: filter a whole utterance in one call, not in blocks.
// Nothing is clipped or normalised; the length never changes. Pure functions: safe from any
// thread, each on its own samples.
namespace AudioPostProcessor {

// The chain for synthesised speech: rumble below 80 Hz removed, then, when `deEssAmountDb` is
// negative, the 6000 Hz shelf with that gain, then, with `smoothing`, the 10000 Hz low-pass.
void applyTtsPostProcessing(std::span<float> samples, float sampleRateHz, float deEssAmountDb, bool smoothing);

// High shelf at `cutoffHz` with gain `reductionDb` (negative attenuates, positive boosts).
// Fewer than three samples are left alone.
void deEss(std::span<float> samples, float sampleRateHz, float cutoffHz, float reductionDb);

// First-order high-pass; the first sample keeps its value. Fewer than two samples are left alone.
void removeRumble(std::span<float> samples, float sampleRateHz, float cutoffHz);

// First-order low-pass starting from the first sample. Fewer than two samples are left alone.
void smoothHighFrequencies(std::span<float> samples, float sampleRateHz, float cutoffHz);

// The normalised shelf coefficients `deEss` runs with.
struct ShelfCoefficients {
    float b0 = 1;
    float b1 = 0;
    float b2 = 0;
    float a1 = 0;
    float a2 = 0;
};
ShelfCoefficients shelfCoefficients(float sampleRateHz, float cutoffHz, float reductionDb);

}  // namespace AudioPostProcessor
}  // namespace sonalith
