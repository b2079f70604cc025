#pragma once

#include <filesystem>

namespace sonalith::benchsupport {

// A real-sized random-weight LS-EEND bundle at the 100 ms step (one output frame per call): 23
// mel bands, 15 mel frames a call, width 256 with 4 heads, 4 encoder conformer blocks in fp16,
// 8 speakers, and the six recurrent state tensors at their real shapes, each updated every call.
std::filesystem::path writeRealSizeLSEENDModel(const std::filesystem::path& bundlePath);

}  // namespace sonalith::benchsupport
