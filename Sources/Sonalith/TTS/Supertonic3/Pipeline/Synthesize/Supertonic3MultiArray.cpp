#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include "Sonalith/Shared/MultiArrayExtensions.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cstring>
#include <limits>

namespace sonalith::Supertonic3MultiArray {

namespace {

// The element count of `shape`, or -1 when a dimension is negative or the product overflows.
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
    const int64_t count = product(shape);
    if (count != static_cast<int64_t>(values.size())) {
        throw Supertonic3Error::invalidTensorShape(
            stage, std::to_string(count) + " (shape " + Supertonic3Error::bracketedList(shape) + ")",
            std::to_string(values.size()));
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

}  // namespace sonalith::Supertonic3MultiArray
