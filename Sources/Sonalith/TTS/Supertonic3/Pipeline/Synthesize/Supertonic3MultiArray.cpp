#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"


namespace sonalith::Supertonic3MultiArray {

namespace {

template <typename T>
ml::MultiArray make(const std::vector<T>& values, const std::vector<int64_t>& shape, const char* stage) {
    return exactDenseArray(std::span<const T>(values), shape, [&](int64_t shapeCount) {
        return Supertonic3Error::invalidTensorShape(
            stage, std::to_string(shapeCount) + " (shape " + Supertonic3Error::bracketedList(shape) + ")",
            std::to_string(values.size()));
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

}  // namespace sonalith::Supertonic3MultiArray
