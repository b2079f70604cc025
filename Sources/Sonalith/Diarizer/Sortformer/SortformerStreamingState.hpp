#pragma once

#include <optional>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace sonalith {

// The memory of one Sortformer session: the speaker cache and the FIFO of pre-encoder
// embeddings (frame-major, `preEncoderDims` floats a frame) with the model's probabilities for
// them, and the running mean of silent frames' embeddings. A plain value.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    int spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // absent until the cache is first compressed
    std::vector<float> fifo;
    int fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // absent until the first update
    std::vector<float> meanSilenceEmbedding;
    int silenceFrameCount = 0;

    // An empty state with room reserved for the largest cache and FIFO the configuration allows.
    static SortformerStreamingState make(const SortformerConfig& config);
    // Empties every array (the silence mean included); a cleaned state is not updated again.
    void cleanup();
};

// What one state update hands back: the probabilities of the frames it made final and of the
// right-context frames after them, frame-major with `numSpeakers` values a frame.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int numSpeakers = SortformerConfig::numSpeakers;

    int confirmedFrameCount() const { return static_cast<int>(confirmed.size()) / numSpeakers; }
    int tentativeFrameCount() const { return static_cast<int>(tentative.size()) / numSpeakers; }
};

}  // namespace sonalith
