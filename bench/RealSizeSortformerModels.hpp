#pragma once

#include <filesystem>

namespace sonalith::benchsupport {

// Real-sized random-weight Sortformer bundles with the real feature names and shapes: a
// width-512 conformer of 17 blocks (about 100 M fp16 weights) over the speaker cache, FIFO and
// chunk (streaming, 242 frames a step) or over one 384-frame window (offline), behind a linear
// pre-encoder of 8 stacked mel frames and a sigmoid head of 4 slots.
std::filesystem::path writeRealSizeSortformerStreaming(const std::filesystem::path& bundlePath);
std::filesystem::path writeRealSizeSortformerOffline(const std::filesystem::path& bundlePath);

}  // namespace sonalith::benchsupport
