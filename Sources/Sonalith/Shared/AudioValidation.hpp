#pragma once

#include <span>
#include <string>
#include <vector>

namespace sonalith {

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0.0F;     // sample count ÷ 16,000
    std::vector<std::string> issues;  // in the order of the checks
};

// Checks a 16 kHz clip before speaker diarization, and an embedding after it. Stateless and
// usable from any thread.
class AudioValidation {
public:
    // Issues, in this order: "Audio too short (minimum 1 second)" below one second, "No audio
    // data" for an empty clip, "Audio not finite (sample 12 is not a finite number)" naming the
    // first NaN or infinite sample, "Audio too quiet or silent" for an RMS below 0.01.
    static AudioValidationResult validateAudio(std::span<const float> samples);

    // Valid when non-empty, every value finite, and the Euclidean norm above 0.1.
    static bool validateEmbedding(std::span<const float> embedding);
};

}  // namespace sonalith
