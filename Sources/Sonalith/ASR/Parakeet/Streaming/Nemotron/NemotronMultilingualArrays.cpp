/*
 * Moves frames between the multilingual pipeline's mel inputs, encoder outputs and decoder steps.
 * Sources are read through their own strides and element types, and results are written as
 * Float32. Each frame accessor checks rank and index first, and each copy is clipped to what both
 * arrays hold, so a short source leaves zeros. The level-gate settings are parsed from environment
 * text and cached once per process.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualArrays.hpp"

#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/Shared/NumberText.hpp"

#include <algorithm>
#include <cstdlib>

namespace sonalith {
namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// A missing axis counts as size 0, which turns any copy sized from it into a no-op.
int64_t dim(const MultiArray& array, size_t axis) { return array.shape().size() > axis ? array.shape()[axis] : 0; }

void requireRank3(const MultiArray& array, const char* name) {
    if (array.shape().size() != 3) {
        throw ASRError::processingFailed(std::string(name) + " must have rank 3 (got " + std::to_string(array.shape().size()) + ")");
    }
}

// Rank is checked first so that indexing shape()[axis] stays in range.
void requireFrame(const MultiArray& array, size_t axis, int64_t t, const char* name) {
    requireRank3(array, name);
    if (t < 0 || t >= array.shape()[axis]) {
        throw ASRError::processingFailed(std::string(name) + " has no frame " + std::to_string(t) + " (" +
                                         std::to_string(array.shape()[axis]) + " frames)");
    }
}

// `width` source values from `start`, `stride` apart, into the step's first values in order;
// a dense Float32 step (the decoder's reusable buffers) is written directly, per frame without
// any allocation.
void copyFrameInOrder(MultiArray& step, const MultiArray& source, int64_t start, int64_t stride, int64_t width) {
    // The count is clipped to the step's element count, so a step smaller than the frame takes
    // only the frame's leading values.
    const int64_t n = std::min(width, step.count());
    if (step.dataType() == MultiArrayDataType::Float32 && step.isDense()) {
        copyStridedValues(source, start, stride, n, step.data<float>());
        return;
    }
    // A step of any other type or layout goes through a scratch vector and is written one value at
    // a time with setValue.
    std::vector<float> values(static_cast<size_t>(n));
    copyStridedValues(source, start, stride, n, values.data());
    for (int64_t i = 0; i < n; ++i) step.setValue(i, values[size_t(i)]);
}

// Band rows of `source` (frames [from, from + n)) into `out` rows at column `to`; out is dense.
void copyFrames(const MultiArray& source, int64_t bands, int64_t from, int64_t n, float* out, int64_t outFrames, int64_t to) {
    // Rows past the source's bands are left untouched. The source's strides, not its shape, locate
    // frame `from` of band f.
    const int64_t rows = std::min(bands, dim(source, 1));
    const auto& strides = source.strides();
    for (int64_t f = 0; f < rows; ++f) {
        // Output row f starts at f*outFrames. With 121 frames and to = 9, band 2 of source frame 0
        // lands at index 251.
        copyStridedValues(source, f * strides[1] + from * strides[2], strides[2], n, out + f * outFrames + to);
    }
}

}  // namespace

MultiArray NemotronMultilingualArrays::prependMelCachePure(const std::optional<MultiArray>& melCache, const MultiArray& chunkMel,
                                                         int64_t totalMelFrames, int64_t melFeatures, int64_t preEncodeCache) {
    requireRank3(chunkMel, "chunk mel");
    MultiArray input({1, melFeatures, totalMelFrames}, MultiArrayDataType::Float32);
    float* out = input.data<float>();
    // An absent or invalid cache leaves the carried columns as zeros.
    if (melCache && melCache->isValid()) {
        requireRank3(*melCache, "mel cache");
        copyFrames(*melCache, melFeatures, 0, std::min(dim(*melCache, 2), totalMelFrames), out, totalMelFrames, 0);
    }
    // With 121 total frames and 9 carried, a 113-frame chunk copies its first 112 frames to
    // columns 9 to 120. Cache frames past column 8 are overwritten.
    const int64_t n = std::min(totalMelFrames - preEncodeCache, dim(chunkMel, 2));
    // A negative pre_encode_cache would start before the row, so nothing is copied in that case.
    if (n > 0 && preEncodeCache >= 0) copyFrames(chunkMel, melFeatures, 0, n, out, totalMelFrames, preEncodeCache);
    return input;
}

MultiArray NemotronMultilingualArrays::extractMelCachePure(const MultiArray& chunkMel, int64_t melFeatures, int64_t preEncodeCache) {
    requireRank3(chunkMel, "chunk mel");
    const int64_t frames = dim(chunkMel, 2);
    // The count is clamped to 0 for a negative pre_encode_cache. With 113 frames and 9 carried,
    // frames 104 to 112 become the next cache.
    const int64_t n = std::max<int64_t>(0, std::min(frames, preEncodeCache));
    MultiArray cache({1, melFeatures, n}, MultiArrayDataType::Float32);
    if (n > 0) copyFrames(chunkMel, melFeatures, frames - n, n, cache.data<float>(), n, 0);
    return cache;
}

void NemotronMultilingualArrays::fillEncoderStep(MultiArray& step, const MultiArray& encoded, int64_t t) {
    requireFrame(encoded, 2, t, "encoded");
    // In [1, D, T], frame t starts at t times the time stride, and its D values lie one channel
    // stride apart.
    copyFrameInOrder(step, encoded, t * encoded.strides()[2], encoded.strides()[1], encoded.shape()[1]);
}

void NemotronMultilingualArrays::fillEncoderProjStep(MultiArray& step, const MultiArray& encoderProj, int64_t t) {
    requireFrame(encoderProj, 1, t, "encoder_proj");
    // The axes swap in [1, T, P]: time is axis 1, and the P values run along axis 2.
    copyFrameInOrder(step, encoderProj, t * encoderProj.strides()[1], encoderProj.strides()[2], encoderProj.shape()[2]);
}

MultiArray NemotronMultilingualArrays::extractEncoderStep(const MultiArray& encoded, int64_t t) {
    requireFrame(encoded, 2, t, "encoded");
    return frameStep(encoded, t);
}

MultiArray NemotronMultilingualArrays::extractEncoderProjStep(const MultiArray& encoderProj, int64_t t) {
    requireFrame(encoderProj, 1, t, "encoder_proj");
    MultiArray step({1, 1, encoderProj.shape()[2]}, MultiArrayDataType::Float32);
    fillEncoderProjStep(step, encoderProj, t);
    return step;
}

MultiArray NemotronMultilingualArrays::sliceDecoderOutput(const MultiArray& decoderOut) {
    requireFrame(decoderOut, 2, 0, "decoder_out");
    return frameStep(decoderOut, 0);
}

int64_t NemotronMultilingualArrays::findMaxIndex(const MultiArray& logits) {
    const int64_t count = logits.count();
    if (count == 0 || !logits.isValid()) return 0;
    if (logits.dataType() == MultiArrayDataType::Float32 && logits.isDense()) {
        const float* values = logits.data<float>();
        // max_element returns the first of several equal maxima, which matches the strict
        // comparison in the loop below.
        return std::max_element(values, values + count) - values;
    }
    int64_t best = 0;
    // storageOffset maps each row-major position to the element's place in storage, so a strided
    // array is walked in row-major order.
    float bestValue = elementAt(logits, logits.storageOffset(0));
    for (int64_t i = 1; i < count; ++i) {
        const float value = elementAt(logits, logits.storageOffset(i));
        if (value > bestValue) {
            best = i;
            bestValue = value;
        }
    }
    return best;
}

float NemotronMultilingualArrays::parseVadRmsThreshold(const char* value) {
    if (value == nullptr) return 0.0f;
    const auto number = floatFromText(value);
    // "0.02" gives 0.02. "1", "0", "-0.5", or text that is not wholly a number, gives 0.
    return number && *number > 0.0f && *number < 1.0f ? *number : 0.0f;
}

int64_t NemotronMultilingualArrays::parseVadHangoverChunks(const char* value) {
    if (value == nullptr) return 2;
    const auto number = int64FromText(value);
    // "0", "-3" or unparsable text falls back to 2.
    return number && *number > 0 ? *number : 2;
}

float NemotronMultilingualArrays::vadRmsThreshold() {
    // As a function-local static, the value is read from the environment once, on the first call
    // from any thread. Later changes to the variable are ignored.
    static const float threshold = parseVadRmsThreshold(std::getenv("SONALITH_VAD_RMS_THRESHOLD"));
    return threshold;
}

int64_t NemotronMultilingualArrays::vadHangoverChunks() {
    static const int64_t chunks = parseVadHangoverChunks(std::getenv("SONALITH_VAD_HANGOVER_CHUNKS"));
    return chunks;
}

}  // namespace sonalith
