/*
 * Helpers shared by both neural grapheme-to-phoneme models: where their files live, the greedy
 * choice of the next token, packing ids into a model input row, and CPU-only loading.
 */
#include "Sonalith/TTS/G2P/G2PDecoding.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

#include <cstring>
#include <limits>

namespace sonalith::G2PDecoding {

std::filesystem::path modelsFolder() { return TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

int64_t argmaxOfLastPosition(const ml::MultiArray& logits) {
    if (logits.shape().empty()) return -1;
    const int64_t vocabulary = logits.shape().back();
    // `first` is the start of the last row of V scores. Example: shape [1, 3, 5] has 15 values, so
    // V is 5 and values 10 to 14 are scanned.
    const int64_t first = logits.count() - vocabulary;
    if (vocabulary <= 0 || first < 0) return -1;
    int64_t best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (int64_t i = 0; i < vocabulary; ++i) {
        const double score = logits[first + i];
        if (score > bestScore) {
            best = i;
            bestScore = score;
        }
    }
    return best;
}

ml::MultiArray int32Row(std::span<const int32_t> ids) {
    ml::MultiArray array({1, static_cast<int64_t>(ids.size())}, ml::MultiArrayDataType::Int32);
    // An empty id list gives a [1, 0] array with nothing to copy.
    if (!ids.empty()) std::memcpy(array.dataPointer(), ids.data(), ids.size_bytes());
    return array;
}

std::shared_ptr<const ml::Model> loadCpuModel(const std::filesystem::path& bundle) {
    return ml::Model::load(bundle, ml::ModelConfiguration{.computeUnits = ml::ComputeUnits::cpuOnly});
}

}  // namespace sonalith::G2PDecoding
