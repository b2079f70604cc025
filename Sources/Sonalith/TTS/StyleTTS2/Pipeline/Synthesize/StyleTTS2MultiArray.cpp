#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace sonalith::StyleTTS2MultiArray {

namespace {

int64_t product(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t dim : shape) {
        if (dim < 0 || (dim > 0 && count > std::numeric_limits<int64_t>::max() / dim)) return -1;
        count *= dim;
    }
    return count;
}

template <typename T>
ml::MultiArray make(const std::vector<T>& values, const std::vector<int64_t>& shape, ml::MultiArrayDataType type,
                    const char* stage) {
    if (product(shape) != static_cast<int64_t>(values.size())) {
        std::string dims = "[";
        for (size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
        throw StyleTTS2Error::invalidTensorShape(stage, dims + "]", "count=" + std::to_string(values.size()));
    }
    ml::MultiArray array(shape, type);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
    return make(values, shape, ml::MultiArrayDataType::Float32, "makeFloat32");
}

ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
    return make(values, shape, ml::MultiArrayDataType::Int32, "makeInt32");
}

std::vector<float> extractFloats(const ml::MultiArray& array) { return floatValues(array); }

std::vector<int64_t> shape(const ml::MultiArray& array) { return array.shape(); }

}  // namespace sonalith::StyleTTS2MultiArray
