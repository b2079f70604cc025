/*
 * Adds up and accumulates the per-stage times, and turns a result's sample count into seconds by
 * dividing it by its sample rate.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesisResult.hpp"

namespace sonalith {

double KokoroAneStageTimings::totalMs() const {
    return albert + postAlbert + alignment + prosody + noise + vocoder + tail;
}

KokoroAneStageTimings& KokoroAneStageTimings::operator+=(const KokoroAneStageTimings& other) {
    albert += other.albert;
    postAlbert += other.postAlbert;
    alignment += other.alignment;
    prosody += other.prosody;
    noise += other.noise;
    vocoder += other.vocoder;
    tail += other.tail;
    return *this;
}

double KokoroAneSynthesisResult::durationSeconds() const {
    // For example, 48000 samples at the default 24000 Hz give 2.0 seconds.
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

}  // namespace sonalith
