/*
 * Buffers incoming floats and hands out overlapping windows for chunked inference. append adds at
 * the tail and drops consumed floats only when the buffer would otherwise have to grow. Both pops
 * return views starting at head_ and move head_ on by whole chunks only, so the context floats
 * stay for the next window. The views point into buffer_, so an append that compacts or
 * reallocates leaves earlier views dangling.
 */
#include "Sonalith/Diarizer/LS-EEND/StreamingChunkQueue.hpp"

#include <algorithm>

namespace sonalith {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    // Example: chunkLength 10, left 2, right 1, stride 3 gives contextFloats 9, chunkFloats 30 and
    // paddedChunkFloats 39, so 78 floats are reserved.
    buffer_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(2 * paddedChunkFloats_, 0)));
    // These zeros act as the left context of the very first chunk.
    buffer_.assign(static_cast<std::size_t>(std::max<std::int64_t>(leftContextFloats_, 0)), 0.0f);
}

void StreamingChunkQueue::append(std::span<const float> values) {
    // Compaction happens only when the append would exceed capacity and something has been
    // consumed; otherwise the insert may reallocate.
    if (buffer_.capacity() < buffer_.size() + values.size() && head_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (!hasChunk() || paddedChunkFloats_ <= 0) return std::nullopt;
    const std::span<const float> chunk(buffer_.data() + head_, static_cast<std::size_t>(paddedChunkFloats_));
    // The head moves by chunkFloats rather than the padded size, so with the example above the
    // first window spans floats 0 to 38 and the next starts at 30.
    head_ += chunkFloats_;
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (!hasChunk() || chunkFloats_ <= 0) return std::nullopt;
    // Example: 100 unread floats with context 9 and chunk 30 give (100 - 9) / 30 = 3 chunks, a
    // 99-float view and a head advance of 90.
    const std::int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
    const std::span<const float> view(buffer_.data() + head_,
                                      static_cast<std::size_t>(chunks * chunkFloats_ + contextFloats_));
    head_ += chunks * chunkFloats_;
    return view;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    // Refills the left-context zeros, so the next chunk starts as the first did, keeping the
    // reserved capacity.
    buffer_.insert(buffer_.end(), static_cast<std::size_t>(std::max<std::int64_t>(leftContextFloats_, 0)), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats_ <= 0) return 0;
    // The clamp covers fewer unread floats than the context, where the division would go negative.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

}  // namespace sonalith
