#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <string>

namespace sonalith::StyleTTS2MultiArray {

namespace {

template <typename T>
ml::MultiArray make(const std::vector<T>& values, const std::vector<int64_t>& shape, const char* stage) {
    return exactDenseArray(std::span<const T>(values), shape, [&](int64_t) {
        return StyleTTS2Error::invalidTensorShape(stage, StyleTTS2Error::shapeText(shape),
                                                  "count=" + std::to_string(values.size()));
    });
}

}  // namespace

ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
    return make(values, shape, "makeFloat32");
}

ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
    return make(values, shape, "makeInt32");
}

std::vector<float> extractFloats(const ml::MultiArray& array) { return floatValues(array); }

std::vector<int64_t> shape(const ml::MultiArray& array) { return array.shape(); }

}  // namespace sonalith::StyleTTS2MultiArray
