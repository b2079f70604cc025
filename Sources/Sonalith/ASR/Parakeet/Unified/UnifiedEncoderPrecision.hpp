#pragma once

namespace sonalith {

// Encoder precision of the unified streaming Parakeet recogniser; the model file names tell the
// two apart.
enum class UnifiedEncoderPrecision { int8, fp16 };

}  // namespace sonalith
