/*
 * Turns one streaming model output into the next session state. checkLayout first proves that
 * every span the update will slice lies inside the chunk embeddings and the probabilities.
 * streamingUpdate then refreshes the FIFO probabilities, splits off the confirmed and tentative
 * frames and pushes the core into the FIFO. popFifoIntoCache moves the oldest FIFO frames into the
 * speaker cache after feeding them to the silence mean, and compressSpkcache shrinks the cache
 * once it passes spkcacheLen. Lengths are counted in frames and turned into float counts with
 * values.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace sonalith {

namespace {

constexpr int kSpeakers = SortformerConfig::numSpeakers;
constexpr int kDims = SortformerConfig::preEncoderDims;

// Builds messages of the form "what" followed by "required > available", the needed float count
// first.
std::string shortBy(const char* what, std::size_t required, std::size_t available) {
    return std::string(what) + std::to_string(required) + " > " + std::to_string(available);
}

// Multiplies frame count by width in size_t, so a large product does not overflow int before it is
// used as an offset or size.
std::size_t values(int frames, int width) { return static_cast<std::size_t>(frames) * static_cast<std::size_t>(width); }

void append(std::vector<float>& to, std::span<const float> from) { to.insert(to.end(), from.begin(), from.end()); }

// Every length the update reads, checked before the state changes.
struct UpdateLayout {
    int cacheFrames;
    int fifoFrames;
    int leftContext;
    int coreFrames;
    int rightContext;

    // These are frame offsets into the model's probabilities, laid out as cache, FIFO, left
    // context, core, right context. For example, cache 188, FIFO 40, left 1, core 6 and right 7
    // put the core at frames 229 to 235 and the chunk end at 242.
    int coreStart() const { return cacheFrames + fifoFrames + leftContext; }
    int coreEnd() const { return coreStart() + coreFrames; }
    int chunkEnd() const { return coreEnd() + rightContext; }
};

UpdateLayout checkLayout(const SortformerStreamingState& state, std::span<const float> chunk,
                         std::span<const float> preds, int leftContext, int rightContext) {
    // The core is what remains of the chunk after both contexts; the division drops any trailing
    // partial frame of embeddings.
    const UpdateLayout layout{state.spkcacheLength, state.fifoLength, leftContext,
                              static_cast<int>(chunk.size() / kDims) - leftContext - rightContext, rightContext};
    // FIFO probabilities are read only when the FIFO holds frames, so an empty FIFO skips this
    // check.
    if (layout.fifoFrames > 0 && preds.size() < values(layout.cacheFrames + layout.fifoFrames, kSpeakers)) {
        throw SortformerError::insufficientPredsLength(
            shortBy("Not enough predictions for FIFO in streaming update: ",
                    values(layout.cacheFrames + layout.fifoFrames, kSpeakers), preds.size()));
    }
    // A chunk shorter than its two contexts has no core at all; it is refused like a short one.
    if (layout.coreFrames < 0) {
        throw SortformerError::insufficientChunkLength(shortBy("Not enough chunk embeddings for streaming update: ",
                                                               values(leftContext + rightContext, kDims), chunk.size()));
    }
    if (chunk.size() < values(leftContext + layout.coreFrames, kDims)) {
        throw SortformerError::insufficientChunkLength(shortBy("Not enough chunk embeddings for streaming update: ",
                                                               values(leftContext + layout.coreFrames, kDims),
                                                               chunk.size()));
    }
    if (preds.size() < values(layout.chunkEnd(), kSpeakers)) {
        // The message names the part the probabilities fail to reach: the core itself, or only the
        // right context after it.
        const bool coversCore = preds.size() >= values(layout.coreEnd(), kSpeakers);
        throw SortformerError::insufficientPredsLength(
            coversCore ? shortBy("Not enough predictions for tentative predictions in streaming update: ",
                                 values(layout.chunkEnd(), kSpeakers), preds.size())
                       : shortBy("Not enough predictions for chunk in streaming update: ",
                                 values(layout.coreEnd(), kSpeakers), preds.size()));
    }
    return layout;
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) const {
    const UpdateLayout layout = checkLayout(state, chunk, preds, leftContext, rightContext);
    // Saved before any change, because popFifoIntoCache needs the number of cache frames the model
    // scored at the start of preds.
    const int cacheAtEntry = state.spkcacheLength;
    if (layout.fifoFrames > 0) {
        // The model rescored the FIFO frames this step, so their stored probabilities are replaced
        // by the fresh ones that follow the cache frames.
        const auto fresh = preds.subspan(values(layout.cacheFrames, kSpeakers), values(layout.fifoFrames, kSpeakers));
        state.fifoPreds = std::vector<float>(fresh.begin(), fresh.end());
    }
    StreamingUpdateResult result;
    const auto confirmed = preds.subspan(values(layout.coreStart(), kSpeakers), values(layout.coreFrames, kSpeakers));
    const auto tentative = preds.subspan(values(layout.coreEnd(), kSpeakers), values(rightContext, kSpeakers));
    result.confirmed.assign(confirmed.begin(), confirmed.end());
    result.tentative.assign(tentative.begin(), tentative.end());

    // Only core frames enter the FIFO and the contexts are skipped. The confirmed probabilities
    // are appended alongside, so embeddings and probabilities stay frame-aligned.
    append(state.fifo, chunk.subspan(values(leftContext, kDims), values(layout.coreFrames, kDims)));
    state.fifoLength += layout.coreFrames;
    // Covers the first update with an empty FIFO, where the refresh above did not run.
    if (!state.fifoPreds) state.fifoPreds.emplace();
    append(*state.fifoPreds, confirmed);
    // The test is strictly above fifoLen, so a FIFO that is exactly full is kept as it is.
    if (state.fifoLength > config_.fifoLen) popFifoIntoCache(state, preds, cacheAtEntry);
    return result;
}

void SortformerStateUpdater::popFifoIntoCache(SortformerStreamingState& state, std::span<const float> preds,
                                              int cacheAtEntry) const {
    // Pops at least spkcacheUpdatePeriod frames, more when the FIFO exceeds fifoLen by more, but
    // never more than it holds. With fifoLen 40, period 31 and length 46, it pops max(31, 6) = 31
    // and leaves 15.
    const int popped =
        std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    std::vector<float>& fifoPreds = *state.fifoPreds;
    const std::span<const float> poppedEmbs(state.fifo.data(), values(popped, kDims));
    // Clamped to the stored probabilities, which may cover fewer frames than the popped
    // embeddings.
    const std::span<const float> poppedPreds(fifoPreds.data(), std::min(fifoPreds.size(), values(popped, kSpeakers)));
    // Runs before the erase below, while both spans still point at the popped frames.
    updateSilenceProfile(state, poppedEmbs, poppedPreds, popped);

    append(state.spkcache, poppedEmbs);
    state.spkcacheLength += popped;
    // Once cache probabilities exist they grow with the cache. Before that, they are built only
    // the first time the cache overflows: the model's probabilities of the cacheAtEntry frames at
    // the start of preds, followed by the popped ones.
    if (state.spkcachePreds) {
        append(*state.spkcachePreds, poppedPreds);
    } else if (state.spkcacheLength > config_.spkcacheLen) {
        std::vector<float> built(preds.begin(), preds.begin() + static_cast<std::ptrdiff_t>(values(cacheAtEntry, kSpeakers)));
        append(built, poppedPreds);
        state.spkcachePreds = std::move(built);
    }
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(values(popped, kDims)));
    // Erases exactly as many values as were copied, keeping any probabilities beyond the popped
    // frames.
    fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + static_cast<std::ptrdiff_t>(poppedPreds.size()));
    state.fifoLength -= popped;
    if (state.spkcacheLength > config_.spkcacheLen) compressSpkcache(state);
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, int frameCount) const {
    for (int i = 0; i < frameCount; ++i) {
        float sum = 0;
        for (int s = 0; s < kSpeakers; ++s) {
            const std::size_t index = values(i, kSpeakers) + static_cast<std::size_t>(s);
            if (index < preds.size()) sum += preds[index];
        }
        // The negated comparison makes a NaN sum count as not silent; probability values missing
        // above count as zero.
        if (!(sum < config_.silenceThreshold)) continue;
        // Keeps an incremental mean over every silent frame seen so far. For example, mean 0.2
        // over 3 frames and a new value 0.6 give (0.6 + 0.6) / 4 = 0.3.
        const auto n = static_cast<float>(state.silenceFrameCount);
        // Bounded by the mean's size: after cleanup the mean is empty and no dimension changes,
        // while the count still grows.
        for (std::size_t j = 0; j < state.meanSilenceEmbedding.size() && j < static_cast<std::size_t>(kDims); ++j) {
            const std::size_t source = values(i, kDims) + j;
            if (source >= embs.size()) break;
            float& mean = state.meanSilenceEmbedding[j];
            mean = (mean * n + embs[source]) / (n + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> logits) {
    std::vector<float> out(logits.size());
    // Applies the logistic function to each value; a logit of 0 gives 0.5.
    for (std::size_t i = 0; i < logits.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-logits[i]));
    return out;
}

}  // namespace sonalith
