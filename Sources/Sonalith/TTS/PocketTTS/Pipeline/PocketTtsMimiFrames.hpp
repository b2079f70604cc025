#pragma once

#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFrameStream.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStepInputs.hpp"

#include <future>
#include <vector>

namespace sonalith {

namespace ml {
class Model;
}

// Turns latents into audio frames with the Mimi decoder on a thread of its own, so a frame's
// decoding overlaps the generation of the next latent (a step reads the latent, never the
// audio). Frames reach the writer in the order they were given, one in flight at most; the
// Mimi state is touched by that thread only while a frame is in flight.
// Not thread-safe: one producer. `finish` waits for the frame in flight and rethrows its
// failure; the destructor waits too, dropping a failure (the producer's own is on its way).
class PocketTtsMimiFrames {
public:
    PocketTtsMimiFrames(PocketTtsSynthesizer::MimiState& state, const ml::Model& model, const PocketTtsMimiKeys& keys,
                        const PocketTtsFrameWriter& writer);
    ~PocketTtsMimiFrames();
    PocketTtsMimiFrames(const PocketTtsMimiFrames&) = delete;
    PocketTtsMimiFrames& operator=(const PocketTtsMimiFrames&) = delete;

    // Waits for the previous frame (rethrowing its failure), then starts decoding `latent` into
    // `frame`'s samples; the frame goes to the writer once decoded.
    void decode(std::vector<float> latent, PocketTtsSynthesizer::AudioFrame frame);

    void finish();

private:
    PocketTtsSynthesizer::MimiState& state_;
    const ml::Model& model_;
    const PocketTtsMimiKeys& keys_;
    const PocketTtsFrameWriter& writer_;
    std::future<void> inFlight_;
};

}  // namespace sonalith
