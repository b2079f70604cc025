/*
 * Creates and empties the per-session buffers of SortformerStreamingState.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerStreamingState.hpp"

namespace sonalith {

SortformerStreamingState SortformerStreamingState::make(const SortformerConfig& config) {
    constexpr auto dims = static_cast<std::size_t>(SortformerConfig::preEncoderDims);
    SortformerStreamingState state;
    // Reserves room for a full cache plus one update period, and a full FIFO plus one chunk, each
    // in frames times preEncoderDims floats.
    state.spkcache.reserve(static_cast<std::size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) * dims);
    state.fifo.reserve(static_cast<std::size_t>(config.fifoLen + config.chunkLen) * dims);
    state.meanSilenceEmbedding.assign(dims, 0.0f);
    return state;
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    // The silence mean is cleared, not zeroed, so it has no dimensions until make builds a new
    // state.
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

}  // namespace sonalith
