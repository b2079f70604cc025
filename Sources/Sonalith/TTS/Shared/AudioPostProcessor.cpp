/*
 * Cleans synthesised speech in place with up to three filters, which applyTtsPostProcessing runs
 * in a fixed order. First comes a one-pole high-pass, then an optional biquad high shelf whose
 * coefficients shelfCoefficients works out, then an optional one-pole low-pass. Each filter keeps
 * its state in locals and starts fresh on every call.
 */
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

// Built with -ffp-contract=off and without fast-math (see Shared.cmake): the order of the
// float operations below is part of the result.

namespace sonalith {
namespace {

// Deliberately not the float nearest 2*pi (6.2831855): the filters are defined with this value.
constexpr float twoPi = 6.283185f;
constexpr float shelfSlopeDivisor = 1.414f;

constexpr float rumbleCutoffHz = 80.0f;
constexpr float shelfCornerHz = 6000.0f;
constexpr float smoothingCutoffHz = 10000.0f;

// RC from a cutoff: 80 Hz gives about 0.00199 s.
float timeConstant(float cutoffHz) { return 1.0f / (cutoffHz * twoPi); }

}  // namespace

AudioPostProcessor::ShelfCoefficients AudioPostProcessor::shelfCoefficients(float sampleRateHz, float cutoffHz,
                                                                            float reductionDb) {
    // Amplitude from the gain in dB over 40, as the cookbook shelf takes it: -6 dB gives a of
    // about 0.708.
    const float a = powf(10.0f, reductionDb / 40.0f);
    const float w0 = (cutoffHz * twoPi) / sampleRateHz;
    const float s = sinf(w0);
    const float c = cosf(w0);
    const float alpha = s / shelfSlopeDivisor;
    const float k = 2.0f * sqrtf(a) * alpha;
    const float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + k);
    const float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
    const float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - k);
    const float a0 = (a + 1.0f) - (a - 1.0f) * c + k;
    const float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
    const float a2 = (a + 1.0f) - (a - 1.0f) * c - k;
    // Divided by a0 so the loop in deEss needs no a0 term.
    return ShelfCoefficients{.b0 = b0 / a0, .b1 = b1 / a0, .b2 = b2 / a0, .a1 = a1 / a0, .a2 = a2 / a0};
}

void AudioPostProcessor::deEss(std::span<float> samples, float sampleRateHz, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    const ShelfCoefficients shelf = shelfCoefficients(sampleRateHz, cutoffHz, reductionDb);
    // Transposed direct form II.
    float z1 = 0.0f;
    float z2 = 0.0f;
    for (float& sample : samples) {
        const float x = sample;
        const float y = shelf.b0 * x + z1;
        // z1 reads z2 before z2 is overwritten; swapping these two lines would change the output.
        z1 = z2 + (shelf.b1 * x - shelf.a1 * y);
        z2 = shelf.b2 * x - shelf.a2 * y;
        sample = y;
    }
}

void AudioPostProcessor::removeRumble(std::span<float> samples, float sampleRateHz, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = timeConstant(cutoffHz);
    const float dt = 1.0f / sampleRateHz;
    // At 24000 Hz and the 80 Hz cutoff, a is about 0.979; each output is a times the sum of the
    // previous output and the input's change.
    const float a = rc / (dt + rc);
    float y = 0.0f;
    float previousInput = samples[0];
    for (size_t index = 1; index < samples.size(); ++index) {
        const float input = samples[index];
        y = a * ((y + input) - previousInput);
        samples[index] = y;
        previousInput = input;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::span<float> samples, float sampleRateHz, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = timeConstant(cutoffHz);
    const float dt = 1.0f / sampleRateHz;
    // At 24000 Hz and the 10000 Hz cutoff, a is about 0.724, the weight each new sample gets.
    const float a = dt / (dt + rc);
    // Starting from the first sample rather than zero avoids a ramp up from silence.
    float y = samples[0];
    for (size_t index = 1; index < samples.size(); ++index) {
        y = (1.0f - a) * y + a * samples[index];
        samples[index] = y;
    }
}

void AudioPostProcessor::applyTtsPostProcessing(std::span<float> samples, float sampleRateHz, float deEssAmountDb,
                                                bool smoothing) {
    removeRumble(samples, sampleRateHz, rumbleCutoffHz);
    // Zero or positive amounts skip the shelf, so here it only ever cuts.
    if (deEssAmountDb < 0.0f) deEss(samples, sampleRateHz, shelfCornerHz, deEssAmountDb);
    if (smoothing) smoothHighFrequencies(samples, sampleRateHz, smoothingCutoffHz);
}

}  // namespace sonalith
