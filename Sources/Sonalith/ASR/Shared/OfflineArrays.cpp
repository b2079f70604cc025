/*
 * Converts between the model runtime's multi-arrays and plain float vectors for the offline
 * recognisers, and runs their shared waveform preprocessor. runWaveformPreprocessor scales the
 * clip, runs the model, checks the "features" output through requireOutput and a shape test, then
 * copies the leading frames with leadingValues. The readers take a fast path for Float32 storage
 * and fall back to per-element access for other element types. zeroPaddedFloats and int32Value
 * build input arrays for the models.
 */
#include "Sonalith/ASR/Shared/OfflineArrays.hpp"

#include "Platform/ModelRuntime/FeatureProvider.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/ModelOutputs.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace sonalith::OfflineArrays {

std::vector<float> leadingValues(const ml::MultiArray& array, int64_t count) {
    // A zero or negative count gives an empty vector before the array is touched.
    std::vector<float> values(static_cast<size_t>(std::max<int64_t>(count, 0)));
    if (values.empty()) return values;
    // Dense Float32 storage is read with one memcpy of `count` floats. Any other storage goes
    // through the linear subscript, and each element is converted to float.
    if (array.isDense() && array.dataType() == ml::MultiArrayDataType::Float32) {
        std::memcpy(values.data(), array.data<float>(), values.size() * sizeof(float));
        return values;
    }
    for (int64_t i = 0; i < count; ++i) values[size_t(i)] = static_cast<float>(array[i]);
    return values;
}

std::vector<float> rowValues(const ml::MultiArray& array, int64_t rows, int64_t width) {
    // A negative product is clamped to zero, so the loops below write nothing.
    std::vector<float> values(static_cast<size_t>(std::max<int64_t>(rows * width, 0)));
    // Float32 is read through the strides, so a non-contiguous array still comes out row after
    // row. Index 0 of the first axis adds no offset, so strides[0] is not used. Example: rows 2,
    // width 3, strides [6, 1, 2] reads data offsets 0, 2, 4, 1, 3, 5.
    if (array.dataType() == ml::MultiArrayDataType::Float32) {
        const float* data = array.data<float>();
        const auto& strides = array.strides();
        for (int64_t i = 0; i < rows; ++i) {
            for (int64_t j = 0; j < width; ++j) values[size_t(i * width + j)] = data[i * strides[1] + j * strides[2]];
        }
        return values;
    }
    // Other element types use the index accessor, with the first axis fixed at 0, and give the
    // same output order.
    std::array<int64_t, 3> index{0, 0, 0};
    for (index[1] = 0; index[1] < rows; ++index[1]) {
        for (index[2] = 0; index[2] < width; ++index[2]) {
            values[size_t(index[1] * width + index[2])] = static_cast<float>(array.value(index));
        }
    }
    return values;
}

ml::MultiArray zeroPaddedFloats(std::vector<int64_t> shape, const float* values, int64_t count) {
    ml::MultiArray array(std::move(shape), ml::MultiArrayDataType::Float32);
    // A count above the array's size is cut to that size. A zero or negative count copies nothing.
    const int64_t copied = std::min(count, array.count());
    if (copied > 0) std::memcpy(array.data<float>(), values, static_cast<size_t>(copied) * sizeof(float));
    return array;
}

ml::MultiArray int32Value(int32_t value) {
    ml::MultiArray array({1}, ml::MultiArrayDataType::Int32);
    array.data<int32_t>()[0] = value;
    return array;
}

WaveformFeatures runWaveformPreprocessor(const ml::Model& preprocessor, std::span<const float> audio,
                                         const std::string& engineWord, int64_t maxFrames) {
    // Scaling puts the samples on a 16-bit integer range: a sample of 0.5 becomes 16384.
    constexpr float kWaveformScale = 32768.0f;
    constexpr int64_t kFeatureDim = 560;
    // Example: a 959-sample clip throws here, and the model never runs.
    if (static_cast<int64_t>(audio.size()) < samplesPerFeatureFrame) {
        throw ASRError::audioTooShort("Audio too short to extract feature frames (" + std::to_string(audio.size()) +
                                      " samples, at least " + std::to_string(samplesPerFeatureFrame) + ")");
    }
    ml::MultiArray waveform({1, static_cast<int64_t>(audio.size())}, ml::MultiArrayDataType::Float32);
    std::transform(audio.begin(), audio.end(), waveform.data<float>(), [](float sample) { return sample * kWaveformScale; });
    ml::DictionaryFeatureProvider inputs;
    inputs.set("waveform", waveform);
    const auto outputs = preprocessor.prediction(inputs);
    // requireOutput checks presence, Float32 or Float16 type and non-emptiness. The rank and width
    // check follows.
    const ml::MultiArray* features = &requireOutput(outputs, "features", engineWord + " preprocessor");
    const auto& shape = features->shape();
    if (shape.size() != 3 || shape[2] != kFeatureDim) {
        throw ASRError::processingFailed(engineWord + " preprocessor produced `features` of shape " + ml::shapeText(shape) +
                                         ", expected [1, T, 560]");
    }
    // Example: T = 100 and maxFrames = 50 copy 50 x 560 = 28000 values, while `frames` still
    // reports 100.
    return {leadingValues(*features, std::min(shape[1], maxFrames) * kFeatureDim), shape[1]};
}

const ml::MultiArray& requireOutput(const ml::DictionaryFeatureProvider& outputs, const std::string& name,
                                    const std::string& model) {
    // checkedOutput calls this lambda with the fault it found and throws the error the lambda
    // returns.
    return checkedOutput(outputs, name, outputTypes::floats, 1, [&](const ModelOutputFault& fault) {
        switch (fault.kind) {
            case ModelOutputFault::Kind::missing:
            case ModelOutputFault::Kind::notMultiArray:
                return ASRError::processingFailed(model + " produced no `" + name + "`");
            case ModelOutputFault::Kind::wrongType:
                return ASRError::processingFailed(model + " produced `" + name + "` of type " + fault.foundType +
                                                  ", expected " + fault.expectedTypes);
            // tooShort leaves the switch and reaches the empty-array message below, which also
            // shows the shape found.
            case ModelOutputFault::Kind::tooShort: break;
        }
        return ASRError::processingFailed(model + " produced an empty `" + name + "` of shape " +
                                          ml::shapeText(fault.shape));
    });
}

}  // namespace sonalith::OfflineArrays
