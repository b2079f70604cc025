#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonalith {

namespace ml {
class DictionaryFeatureProvider;
class Model;
}

// Reading the outputs of the offline recognisers' models through their shape, strides and
// element type: Float32 storage is read directly, any other type element by element.
namespace OfflineArrays {

// The first `count` elements in row-major order. The caller checks that the array has them.
std::vector<float> leadingValues(const ml::MultiArray& array, int64_t count);

// Elements [0, i, j] for i < rows and j < width of a rank-3 array, row after row. The caller
// checks the shape.
std::vector<float> rowValues(const ml::MultiArray& array, int64_t rows, int64_t width);

// A Float32 array of `shape` holding `values` at its front and zeros after.
ml::MultiArray zeroPaddedFloats(std::vector<int64_t> shape, const float* values, int64_t count);
// An Int32 array [1] holding `value`.
ml::MultiArray int32Value(int32_t value);

// The preprocessors make one feature frame per 60 ms of 16 kHz audio: seven 10 ms log-mel
// frames stacked, every sixth one (7 x 80 = 560 values). A clip shorter than one such frame
// gives them nothing to frame, and they fail inside their graph.
inline constexpr int64_t samplesPerFeatureFrame = 960;

// The features of a waveform preprocessor shared by the offline recognisers: "waveform"
// [1, N] (the samples x 32768) in, "features" [1, T, 560] out. Holds T and the first
// min(T, maxFrames) frames. A clip of fewer than `samplesPerFeatureFrame` samples throws
// ASRError::audioTooShort before the model runs ("Audio too short to extract feature frames
// (959 samples, at least 960)"). A missing output, or one of another shape, throws
// ASRError::processingFailed naming `engineWord`; the model's own errors pass through.
struct WaveformFeatures {
    std::vector<float> values;
    int64_t frames = 0;
};
WaveformFeatures runWaveformPreprocessor(const ml::Model& preprocessor, std::span<const float> audio,
                                         const std::string& engineWord, int64_t maxFrames);

// Output `name` of `model` ("Paraformer encoder"), checked to be a non-empty Float32 or Float16
// array. Throws ASRError::processingFailed: "<model> produced no `<name>`" when it is missing, else
// naming the type or shape found.
const ml::MultiArray& requireOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                    const std::string& model);

}  // namespace OfflineArrays

}  // namespace sonalith
