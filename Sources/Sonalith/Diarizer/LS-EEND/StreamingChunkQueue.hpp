#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonalith {

// A float queue read from a moving head that hands out overlapping chunks: each chunk is
// `chunkLength` units with `leftContextLength` units before and `rightContextLength` after, one
// unit being `stride` floats. The queue starts with the left context as zeros; consecutive chunks
// overlap by both contexts. A plain value; views stay valid until the next append or reset.
class StreamingChunkQueue {
public:
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    // The next chunk with its context; the head moves one chunk on.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk available as one view (k chunks and the context); the head moves k chunks on.
    std::optional<std::span<const float>> popAllChunks();
    void reset();

    std::int64_t readyChunks() const;
    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    bool isEmpty() const { return buffer_.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }

    std::int64_t contextFloats() const { return contextFloats_; }
    std::int64_t chunkFloats() const { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const { return paddedChunkFloats_; }
    std::int64_t leftContextFloats() const { return leftContextFloats_; }

private:
    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace sonalith
