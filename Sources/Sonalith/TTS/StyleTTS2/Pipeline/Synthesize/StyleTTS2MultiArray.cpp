#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.hpp"

#include <string>

namespace sonalith {

StyleTTS2Error styleTTS2ArrayCountError(const char* stage, const std::vector<int64_t>& shape, int64_t, size_t valueCount) {
    return StyleTTS2Error::invalidTensorShape(stage, StyleTTS2Error::shapeText(shape),
                                              "count=" + std::to_string(valueCount));
}

}  // namespace sonalith
