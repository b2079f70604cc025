#pragma once

#include "Sonalith/TTS/Shared/SynthesisArrays.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonalith {

// StyleTTS2Error::invalidTensorShape with the stage, the shape as text and "count=" followed by
// the number of values.
StyleTTS2Error styleTTS2ArrayCountError(const char* stage, const std::vector<int64_t>& shape, int64_t, size_t valueCount);

// Moves Float32 and Int32 values into and out of StyleTTS2's model arrays, as one block.
using StyleTTS2MultiArray = SynthesisArrays<styleTTS2ArrayCountError>;

}  // namespace sonalith
