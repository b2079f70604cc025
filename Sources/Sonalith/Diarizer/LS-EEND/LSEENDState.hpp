#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"
#include "Sonalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"

namespace sonalith {

// The six recurrent tensors of one LS-EEND stream, 64-byte aligned with a padded innermost
// dimension (copies honour strides). Move-only: moving hands over the tensors themselves; a deep
// copy is `copy()`.
struct LSEENDState {
    ml::MultiArray encRetKv;      // "enc_kv"        [encNLayers, 1, nHeads, headDim, headDim]
    ml::MultiArray encRetScale;   // "enc_scale"     [encNLayers, 1]
    ml::MultiArray encConvCache;  // "enc_conv_cache" [encNLayers, 1, convKernelSize, nUnits]
    ml::MultiArray cnnWindow;     // "cnn_window"    [1, nUnits, 2 convDelay]
    ml::MultiArray decRetKv;      // "dec_kv"        [decNLayers, maxNspks, nHeads, headDim, headDim]
    ml::MultiArray decRetScale;   // "dec_scale"     [decNLayers, 1]

    LSEENDState() = default;
    LSEENDState(ml::MultiArray encRetKv, ml::MultiArray encRetScale, ml::MultiArray encConvCache,
                ml::MultiArray cnnWindow, ml::MultiArray decRetKv, ml::MultiArray decRetScale);
    LSEENDState(LSEENDState&&) = default;
    LSEENDState& operator=(LSEENDState&&) = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    // Zeroed tensors shaped by the metadata. Throws what the aligned allocation throws.
    static LSEENDState make(const LSEENDMetadata& metadata);

    // Zero-fills the whole storage of every tensor, padding included.
    void reset();
    // New tensors holding the same values.
    LSEENDState copy() const;
    // Copies every tensor's values into the other state's tensors, keeping its tensor objects.
    void copyTo(LSEENDState& other) const;

    // The six tensors with their model input and output names, in the table's order.
    struct Named {
        const char* input;
        const char* output;
        ml::MultiArray LSEENDState::*tensor;
    };
    static const Named* begin();
    static const Named* end();
};

}  // namespace sonalith
