/*
 * Builds the count error for Supertonic-3 array conversions, giving the expected count beside its
 * shape.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include <string>

namespace sonalith {

Supertonic3Error supertonic3ArrayCountError(const char* stage, const std::vector<int64_t>& shape, int64_t shapeCount,
                                            size_t valueCount) {
    // For shape [1, 128] with shapeCount 128 and 100 values, the expected text is "128 (shape [1,
    // 128])" and the got text is "100".
    return Supertonic3Error::invalidTensorShape(
        stage, std::to_string(shapeCount) + " (shape " + Supertonic3Error::bracketedList(shape) + ")",
        std::to_string(valueCount));
}

}  // namespace sonalith
