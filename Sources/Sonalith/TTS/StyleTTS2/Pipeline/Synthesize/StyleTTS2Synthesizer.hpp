#pragma once

#include "Sonalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace sonalith {

class StyleTTS2ModelStore;

// One run of the eight StyleTTS2 stages: token ids and a reference log-mel in, 24 kHz mono
// samples out. Bert and the sampler see the ids padded to 57 or a token bucket; the sampler's
// noise is seeded; the predicted style is blended with the reference's (alpha for the acoustic
// half, beta for the prosodic one); durations become an alignment that expands token features to
// frames (one product each), shifted by one frame before the decoder; the last 50 samples go.
//
// Stateless besides the shared store; calls may run on several threads. Errors are StyleTTS2Error:
// an alpha or beta that is not finite is invalidArgument before any stage runs; empty ids and
// counts that do not fit a stage's shape are invalidTensorShape naming the stage, a failed
// prediction, a missing output or audio that is not finite inferenceFailed, more than 256 ids
// noBucketAvailable;
// the store's and downloader's errors pass on. No partial audio is returned.
class StyleTTS2Synthesizer {
public:
    // Where a call's time went: the whole call, and the part inside the stage predictions (the
    // rest is the work between stages).
    struct Timings {
        double totalSeconds = 0.0;
        double predictionSeconds = 0.0;
    };

    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel` holds 80 × referenceMelFrames values, band-major.
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int64_t referenceMelFrames, float alpha, float beta, uint64_t noiseSeed,
                                  Timings* timings = nullptr) const;

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonalith
