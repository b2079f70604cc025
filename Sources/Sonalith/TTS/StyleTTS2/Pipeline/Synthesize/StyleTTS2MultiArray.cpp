/*
 * Gives StyleTTS2MultiArray its error builder, so a value count that misfits a requested shape
 * surfaces as a StyleTTS2Error.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include "Platform/ModelRuntime/Tensor.hpp"

#include <string>

namespace sonalith {

StyleTTS2Error styleTTS2ArrayCountError(const char* stage, const std::vector<int64_t>& shape, int64_t, size_t valueCount) {
    return StyleTTS2Error::invalidTensorShape(stage, ml::shapeText(shape), "count=" + std::to_string(valueCount));
}

}  // namespace sonalith
