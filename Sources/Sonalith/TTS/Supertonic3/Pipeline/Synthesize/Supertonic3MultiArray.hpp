#pragma once

#include "Sonalith/TTS/Shared/SynthesisArrays.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith {

// Supertonic3Error::invalidTensorShape with the stage, expected "<n> (shape [..])" and got the
// number of values.
Supertonic3Error supertonic3ArrayCountError(const char* stage, const std::vector<int64_t>& shape, int64_t shapeCount,
                                            size_t valueCount);

// Conversions between flat number lists and model arrays for the Supertonic-3 stages. Values
// are copied in and out as one contiguous block.
using Supertonic3MultiArray = SynthesisArrays<supertonic3ArrayCountError>;

}  // namespace sonalith
