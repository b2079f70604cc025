/*
 * Decodes each latent on its own thread and passes the frame to the writer, one frame in flight.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiFrames.hpp"

namespace sonalith {

using PocketTtsSynthesizer::AudioFrame;

PocketTtsMimiFrames::PocketTtsMimiFrames(PocketTtsSynthesizer::MimiState& state, const ml::Model& model,
                                         const PocketTtsMimiKeys& keys, const PocketTtsFrameWriter& writer)
    : state_(state), model_(model), keys_(keys), writer_(writer) {}

PocketTtsMimiFrames::~PocketTtsMimiFrames() {
    if (inFlight_.valid()) inFlight_.wait();
}

void PocketTtsMimiFrames::decode(std::vector<float> latent, AudioFrame frame) {
    finish();
    // The lambda owns the latent and frame, so the caller's buffers may go at once.
    inFlight_ = std::async(std::launch::async, [this, latent = std::move(latent), frame = std::move(frame)]() mutable {
        frame.samples = PocketTtsSynthesizer::runMimiDecoder(latent, state_, model_, keys_);
        writer_.yield(std::move(frame));
    });
}

void PocketTtsMimiFrames::finish() {
    // get rethrows the task's failure and leaves the future invalid, so a second call returns at
    // once.
    if (inFlight_.valid()) inFlight_.get();
}

}  // namespace sonalith
