#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"

#include "Platform/ModelRuntime/Float16.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sonalith::PocketTtsArrays {

using ml::MultiArray;
using ml::MultiArrayDataType;

MultiArray float32Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    MultiArray array(shape, MultiArrayDataType::Float32);
    const size_t count = std::min(values.size(), static_cast<size_t>(array.count()));
    if (count > 0) std::memcpy(array.dataPointer(), values.data(), count * sizeof(float));
    return array;
}

MultiArray conditioningBlock(std::span<const float> flat, int64_t firstToken, int64_t tokens) {
    const auto start = static_cast<size_t>(firstToken * 1024);
    const size_t available = flat.size() > start ? flat.size() - start : 0;
    const size_t count = std::min(available, static_cast<size_t>(tokens * 1024));
    return float32Array({1, 256, 1024}, flat.subspan(std::min(start, flat.size()), count));
}

std::vector<float> readFloats(const MultiArray& array, size_t count) {
    if (count == 0) return {};
    if (!array.isValid() || static_cast<size_t>(array.count()) < count) {
        throw std::out_of_range("array holds " + std::to_string(array.isValid() ? array.count() : 0) +
                                " values, " + std::to_string(count) + " needed");
    }
    std::vector<float> values(count);
    if (array.isDense() && array.dataType() == MultiArrayDataType::Float32) {
        std::memcpy(values.data(), array.dataPointer(), count * sizeof(float));
    } else if (array.isDense() && array.dataType() == MultiArrayDataType::Float16) {
        ml::float16ToFloat(array.data<uint16_t>(), values.data(), count);
    } else {
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array[static_cast<int64_t>(i)]);
    }
    return values;
}

float firstValue(const MultiArray& array) { return readFloats(array, 1)[0]; }

}  // namespace sonalith::PocketTtsArrays
