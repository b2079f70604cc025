/*
 * Converts between flat float lists and the multi-arrays the models take and return, checking
 * lengths at each boundary.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsArrays.hpp"

#include "Sonalith/Shared/MultiArrayExtensions.hpp"

#include <algorithm>
#include <stdexcept>

namespace sonalith::PocketTtsArrays {

using ml::MultiArray;

MultiArray float32Array(const std::vector<int64_t>& shape, std::span<const float> values) {
    return denseArray(values, shape);
}

MultiArray conditioningBlock(std::span<const float> flat, int64_t firstToken, int64_t tokens) {
    // For example, 300 tokens with firstToken 256 give start 262144 and 44 tokens (45056 values),
    // and the rest of the block stays zero. A start past the end yields an all-zero block.
    const auto start = static_cast<size_t>(firstToken * 1024);
    const size_t available = flat.size() > start ? flat.size() - start : 0;
    const size_t count = std::min(available, static_cast<size_t>(tokens * 1024));
    return float32Array({1, 256, 1024}, flat.subspan(std::min(start, flat.size()), count));
}

std::vector<float> readFloats(const MultiArray& array, size_t count) {
    // Zero values need no array, so even an invalid array returns empty here; otherwise an invalid
    // array counts as holding 0 values.
    if (count == 0) return {};
    if (!array.isValid() || static_cast<size_t>(array.count()) < count) {
        throw std::out_of_range("array holds " + std::to_string(array.isValid() ? array.count() : 0) +
                                " values, " + std::to_string(count) + " needed");
    }
    return floatValues(array, count);
}

float firstValue(const MultiArray& array) { return readFloats(array, 1)[0]; }

}  // namespace sonalith::PocketTtsArrays
