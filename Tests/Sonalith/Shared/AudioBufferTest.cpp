/*
 * Checks AudioBuffer, a fixed-capacity ring of float samples: append adds at the write end,
 * getChunk removes samples in arrival order, and peekAvailable reads them without removing them,
 * including across the wrap at the end of the ring.
 */
#include "Sonalith/Shared/AudioBuffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(AudioBufferTest, chunksComeOutInOrderAcrossTheWrap) {
    // Capacity 5: after four samples are appended and three are taken, the three new samples land
    // at the last slot and then at the first two.
    AudioBuffer buffer(5);
    buffer.append(std::vector<float>{1, 2, 3, 4});
    EXPECT_EQ(buffer.getChunk(3), (std::vector<float>{1, 2, 3}));
    buffer.append(std::vector<float>{5, 6, 7});  // wraps past the end of the ring
    EXPECT_EQ(buffer.peekAvailable(), (std::vector<float>{4, 5, 6, 7}));
    // Four of five slots are in use, so utilization is 4 / 5 = 0.8.
    EXPECT_FLOAT_EQ(buffer.utilization(), 0.8F);
    EXPECT_EQ(buffer.getChunk(4), (std::vector<float>{4, 5, 6, 7}));
    EXPECT_EQ(buffer.availableSamples(), 0);
}

TEST(AudioBufferTest, partialChunksOnlyWhenAllowed) {
    AudioBuffer buffer(8);
    buffer.append(std::vector<float>{1, 2, 3});
    // A full chunk is required unless a partial one is allowed; a partial read empties the buffer,
    // and a chunk of size zero yields nothing.
    EXPECT_FALSE(buffer.getChunk(4));
    EXPECT_FALSE(buffer.getChunkWithPartial(4, false));
    EXPECT_EQ(buffer.getChunkWithPartial(4, true), (std::vector<float>{1, 2, 3}));
    EXPECT_FALSE(buffer.getChunkWithPartial(4, true));
    EXPECT_FALSE(buffer.getChunk(0));
}

TEST(AudioBufferTest, overflowRefusesTheWholeAppend) {
    AudioBuffer buffer(4);
    buffer.append(std::vector<float>{1, 2, 3});
    // With 1 of 4 slots free, a 2-sample append is refused as a whole and none of it is stored.
    EXPECT_THAT([&] { buffer.append(std::vector<float>{4, 5}); },
                ThrowsMessage<AudioBufferError>(StrEq("Audio buffer overflow: cannot append 2 samples with 1 of 4 free")));
    EXPECT_EQ(buffer.peekAvailable(), (std::vector<float>{1, 2, 3}));
    buffer.clear();
    EXPECT_EQ(buffer.availableSamples(), 0);
    EXPECT_FLOAT_EQ(buffer.utilization(), 0.0F);
    EXPECT_THAT([] { AudioBuffer empty(0); },
                ThrowsMessage<AudioBufferError>(StrEq("Audio buffer capacity must be positive (got 0)")));
}

}  // namespace
}  // namespace sonalith
