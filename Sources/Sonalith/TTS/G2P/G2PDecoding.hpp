#pragma once

#include "Platform/ModelRuntime/MultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace sonalith {

namespace ml {
class Model;
}

// What the two neural grapheme-to-phoneme models share.
namespace G2PDecoding {

// The folder both read their models from: "Models/kokoro" under the synthesis cache root.
std::filesystem::path modelsFolder();

// The index with the highest score among the last V values of `logits` (V its last
// dimension), so the last position of a [1, m, V] output: a strict greater-than walk from minus
// infinity, so ties go to the lowest index, a NaN score is never chosen, and 0 stands when no
// score beats minus infinity. -1 when the array has no dimensions or V is 0.
int64_t argmaxOfLastPosition(const ml::MultiArray& logits);

// The ids as an Int32 array of shape [1, n].
ml::MultiArray int32Row(std::span<const int32_t> ids);

// Loads a compiled bundle for the CPU only; the runtime's errors pass through.
std::shared_ptr<const ml::Model> loadCpuModel(const std::filesystem::path& bundle);

}  // namespace G2PDecoding
}  // namespace sonalith
