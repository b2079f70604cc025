#pragma once

#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesisResult.hpp"

#include <cstdint>
#include <span>
#include <stop_token>

namespace sonalith {

class KokoroAneModelStore;

// The Kokoro acoustic chain: seven stage models run one after another on one encoded phoneme
// sequence, one voice style and one speed, giving 24 kHz mono audio.
//
// Each stage's outputs are re-laid into fresh contiguous arrays in the precision the next
// stage takes (half precision for most, float32 for the noise inputs and the tail). The only
// arithmetic outside the models turns the predicted durations into whole frame counts (nearest,
// halves away from zero, at least 1), whose sum may not pass 2000.
//
// Errors (KokoroAneError): invalidVoicePack for a style that is not 128 values (styleS checked
// first, before any model runs) and inputProcessingFailed for a speed that is not finite, both
// before any model runs; modelNotLoaded when the store lacks a stage when it is reached;
// predictionFailed naming the stage; unexpectedOutputShape for a missing output, for a
// duration that is not finite or does not fit 32 bits (naming postAlbert) and for audio that is
// not finite (naming the tail);
// acousticFramesExceedCap above 2000 frames. A stop request raises CancellationError at the
// next check (after each stage). No partial audio is ever returned. Holds no lock: the
// store is asked for each model just before its stage runs, and the predictions run outside it.
namespace KokoroAneSynthesizer {

KokoroAneSynthesisResult synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, KokoroAneModelStore& store,
                                    std::stop_token stop = {});

}  // namespace KokoroAneSynthesizer
}  // namespace sonalith
