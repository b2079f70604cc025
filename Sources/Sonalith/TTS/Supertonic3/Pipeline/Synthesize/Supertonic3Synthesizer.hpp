#pragma once

#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sonalith {

class Supertonic3ModelStore;
struct Supertonic3VoiceStyle;

// Mono audio of a synthesis call.
struct Supertonic3Audio {
    std::vector<float> samples;  // at the configuration's sample rate (44,100 by default)
    float duration = 0.0f;       // seconds, as predicted and scaled by the speed
    int64_t sampleRateHz = 44100;  // the rate of `samples`: "tts.json"'s "sample_rate"
};

// Speaks one chunk of text through the four Supertonic-3 stages the store holds: duration
// predictor, text encoder, the vector estimator once per denoising step (the sampler's update
// rule lives inside it), and the vocoder. The latent starts as noise from the uniform source;
// a Neural Engine bucket longer than the latent is padded and the result cropped back.
//
// A plain value; `infer` keeps no state between calls and may run on any thread (the models
// are read from the store stage by stage, so an unload during a call makes the next stage
// fail with notInitialized). Errors are Supertonic3Error; no partial audio is returned.
class Supertonic3Synthesizer {
public:
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           Supertonic3LatentSampler::UniformSource uniformSource = {});

    // `totalSteps` must not be negative (0 decodes the noise itself); any finite speed up to
    // 0.05 divides the predicted durations by 0.05; every duration is at least 0.05 s. A vocoder
    // waveform that is not finite fails the call (inferenceFailed) instead of playing as silence.
    // The latent is held against the estimator's declared "noisy_latent" before it is made:
    // configLoadFailed when tts.json's latent_dim × chunk_compress_factor is not a channel count
    // the model takes, inferenceFailed when its frames are not, invalidTensorShape for any other
    // size the model does not take.
    Supertonic3Audio infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                           int totalSteps, float speed) const;

    // Throws invalidArgument for a negative `totalSteps` or a speed that is not finite, before
    // any model runs.
    static void validateSettings(int totalSteps, float speed);

    const std::shared_ptr<Supertonic3ModelStore>& store() const { return store_; }

private:
    AppLogger logger_{"Supertonic3Synthesizer"};
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3LatentSampler::UniformSource uniformSource_;
};

}  // namespace sonalith
