#pragma once

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/MultiArray.hpp"

#include <optional>

namespace sonalith {

// The recurrent state of the TDT prediction network that a caller carries from one window of
// audio to the next.
//
// `hiddenState` and `cellState` are Float32 [layers, 1, 640] arrays with 64-byte aligned
// storage. Arrays are handles: a copy of a state shares them with the original, and the decoder
// model writes its new state into them in place, so copying never duplicates the recurrent
// memory. A state and its copies serve one decoding call at a time; parallel decoders each make
// their own.
struct TdtDecoderState {
    ml::MultiArray hiddenState;
    ml::MultiArray cellState;
    // The last non-blank token fed to the decoder.
    std::optional<int> lastToken;
    // The decoder's "decoder" output for `lastToken`, so the next step can start with the joint.
    std::optional<ml::MultiArray> predictorOutput;
    // How far the previous call's time index ran past the end of its window, in encoder frames
    // (negative when it stopped short); absent for a fresh state and after a last chunk.
    std::optional<int> timeJump;

    static constexpr int hiddenSize = 640;

    // A fresh state: zeroed arrays, no last token, cached output or time jump. Throws the
    // aligned-array error (ANEMemoryUtils::ANEMemoryError) when the arrays cannot be made.
    explicit TdtDecoderState(int decoderLayers);

    // The same, but a failure to allocate ends the process with
    // "Failed to allocate decoder state: <reason>". Services that must answer instead of dying
    // use the constructor.
    static TdtDecoderState make(int decoderLayers);

    // Zeroes both arrays in place (same array objects) and clears the three optional fields.
    void reset();

    // Takes "h_out" as the new hidden state and "c_out" as the new cell state, each only when the
    // provider holds it as a multi-array; the other fields are untouched. A state array that is not
    // Float32 or is smaller than the one it replaces throws ASRError::processingFailed.
    void update(const ml::DictionaryFeatureProvider& decoderOutput);
};

}  // namespace sonalith
