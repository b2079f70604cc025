#pragma once

#include <span>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// Keeps the streaming Sortformer model's memory between chunks: splits one model output into the
// chunk's confirmed (core) and tentative (right-context) probabilities, pushes the core frames
// into the FIFO, moves the oldest FIFO frames into the speaker cache, tracks the mean embedding
// of silent frames and, when the cache overflows, compresses it back to `spkcacheLen` frames that
// identify each speaker best plus a few silence frames.
//
// Holds only its settings; every change is made to the state passed in. Throws
// `SortformerError` (insufficientPredsLength, insufficientChunkLength) when the model output is
// too short; only the FIFO probabilities may have been refreshed by then.
class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    // `preds`: probabilities of the cache, FIFO and chunk frames as the model returned them;
    // `chunk`: the chunk's embeddings (left context, core, right context); contexts in output frames.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int leftContext, int rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> logits);

    // The compression steps, public for their tests. Scores are frame-major like probabilities.
    std::vector<float> getLogPredScores(std::span<const float> preds, int frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount,
                          int minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, int frameCount, int k, float scaleFactor) const;
    struct TopK {
        std::vector<int> indices;
        std::vector<bool> isDisabled;
    };
    TopK getTopKIndices(std::span<const float> scores, int frameCount, int k) const;
    void compressSpkcache(SortformerStreamingState& state) const;

    const SortformerConfig& config() const { return config_; }

private:
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, int frameCount) const;
    void popFifoIntoCache(SortformerStreamingState& state, std::span<const float> preds, int cacheAtEntry) const;

    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace sonalith
