/*
 * Tests for SegmentationChunkStream, a queue between one producer and one consumer. Chunks arrive
 * in send order, then the end or the stored error arrives. A send after finish returns true but is
 * never delivered, and only the first finish counts. terminate refuses later sends and drops
 * buffered chunks, and next ends with CancellationError when its stop token is triggered.
 */
#include "Sonalith/Diarizer/Offline/Core/SegmentationChunkStream.hpp"

#include "Sonalith/Shared/CancellationError.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace sonalith {
namespace {

// The index also fills the second field, as a double, so each chunk is told apart by its index
// alone.
SegmentationChunk chunk(int64_t index) { return SegmentationChunk{index, static_cast<double>(index), 0.1, {}, {}}; }

TEST(SegmentationChunkStream, deliversInOrderThenTheEndOrTheError) {
    SegmentationChunkStream stream;
    std::jthread producer([&] {
        // The producer runs on its own thread while the main thread reads, so sends and reads
        // interleave.
        for (int64_t i = 0; i < 50; ++i) EXPECT_TRUE(stream.send(chunk(i)));
        stream.finish();
        EXPECT_TRUE(stream.send(chunk(99)));  // after the end: dropped, the consumer is still there
    });
    for (int64_t i = 0; i < 50; ++i) {
        const auto next = stream.next();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->chunkIndex, i);
    }
    EXPECT_FALSE(stream.next().has_value());
    producer.join();
    // After the end, next keeps returning empty on every later call.
    EXPECT_FALSE(stream.next().has_value());

    SegmentationChunkStream failed;
    failed.send(chunk(0));
    // The error is queued behind chunk 0, so the consumer receives chunk 0 first and then the
    // exception is rethrown.
    failed.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
    failed.finish();  // the first end counts
    EXPECT_EQ(failed.next()->chunkIndex, 0);
    EXPECT_THROW((void)failed.next(), std::runtime_error);
}

TEST(SegmentationChunkStream, aTerminatedStreamRefusesSendsAndAWaitingConsumerCanBeStopped) {
    SegmentationChunkStream stream;
    stream.send(chunk(0));
    // Chunk 0 is still buffered here, yet after terminate next returns empty instead of delivering
    // it.
    stream.terminate();
    EXPECT_TRUE(stream.isTerminated());
    EXPECT_FALSE(stream.send(chunk(1)));
    EXPECT_FALSE(stream.next().has_value());

    SegmentationChunkStream open;
    std::stop_source stop;
    // Stop is requested from another thread, and next on the open, empty stream ends by throwing
    // CancellationError rather than waiting for a chunk.
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_THROW((void)open.next(stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace sonalith
