#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <optional>

namespace sonalith {

// The array moves of the multilingual chunk pipeline: carried mel frames in front of a chunk,
// the carry for the next chunk, one encoder frame for the decoder, the first prediction step
// and the best token. Sources may be Float32, Float16, Double or Int32 with any strides; every
// copy stays inside both arrays (a source smaller than expected leaves zeros, a frame index
// outside the source throws ASRError processingFailed). Stateless; safe from any thread.
//
// Also the two process-wide settings of the pipeline's level gate, read once from the
// environment the first time they are used.
struct NemotronMultilingualArrays {
    // [1, melFeatures, totalMelFrames] zeros; the cache's frames from frame 0, the chunk's from
    // frame preEncodeCache, as many as fit.
    static ml::MultiArray prependMelCachePure(const std::optional<ml::MultiArray>& melCache, const ml::MultiArray& chunkMel,
                                              int64_t totalMelFrames, int64_t melFeatures, int64_t preEncodeCache);
    // [1, melFeatures, min(T, preEncodeCache)]: the chunk's last frames in order.
    static ml::MultiArray extractMelCachePure(const ml::MultiArray& chunkMel, int64_t melFeatures, int64_t preEncodeCache);

    // Frame t of "encoded" [1, D, T] into the first D values of `step` (dense, in order).
    static void fillEncoderStep(ml::MultiArray& step, const ml::MultiArray& encoded, int64_t t);
    // Frame t of "encoder_proj" [1, T, P] into the first P values of `step`.
    static void fillEncoderProjStep(ml::MultiArray& step, const ml::MultiArray& encoderProj, int64_t t);
    static ml::MultiArray extractEncoderStep(const ml::MultiArray& encoded, int64_t t);         // [1, D, 1] Float32
    static ml::MultiArray extractEncoderProjStep(const ml::MultiArray& encoderProj, int64_t t); // [1, 1, P] Float32
    // Step 0 of "decoder_out" [1, H, U] as a new [1, H, 1] Float32 array.
    static ml::MultiArray sliceDecoderOutput(const ml::MultiArray& decoderOut);
    // The row-major position of the largest element (the lowest among equals); 0 for no elements.
    static int64_t findMaxIndex(const ml::MultiArray& logits);

    // "SONALITH_VAD_RMS_THRESHOLD": a whole C-locale number strictly between 0 and 1, else 0 (off).
    static float vadRmsThreshold();
    // "SONALITH_VAD_HANGOVER_CHUNKS": a whole decimal integer above 0, else 2.
    static int64_t vadHangoverChunks();
    // The rules above for one value (none: the variable is unset).
    static float parseVadRmsThreshold(const char* value);
    static int64_t parseVadHangoverChunks(const char* value);
};

}  // namespace sonalith
