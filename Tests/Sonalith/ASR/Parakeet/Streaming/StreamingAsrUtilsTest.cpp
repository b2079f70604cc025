/*
 * Exercises the StreamingAsrUtils helpers on plain float vectors: processRemainingAudio drains a
 * buffer into fixed-length chunks handed to a callback, appendAudio converts a PCM buffer onto
 * existing samples, and resetSharedState clears audio, tokens and the chunk counter. The ramp,
 * padded and range helpers build the exact sample sequences each callback should have seen, so a
 * test can compare joined chunks against the input. The failure test relies on the buffer
 * shrinking only as chunks succeed, so a second call after a throw resumes at the chunk that
 * failed.
 */
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include "StreamingTestSupport.hpp"
#include "Sonalith/ASR/Parakeet/ASRError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace sonalith {
namespace {

using ::testing::ThrowsMessage;

// Values start at 1, not 0, so zero padding added to a tail can never be mistaken for a real
// sample.
std::vector<float> ramp(size_t count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), 1.0f);
    return values;
}

// Takes the vector by value, so the caller's copy is untouched; resize appends zeros only up to
// size.
std::vector<float> padded(std::vector<float> values, size_t size) {
    values.resize(size, 0.0f);
    return values;
}

// Copies the half-open range [begin, end); the casts give the signed offsets that iterator
// arithmetic expects.
std::vector<float> range(const std::vector<float>& values, size_t begin, size_t end) {
    return {values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The name becomes the printed test name; chunkCount is pending divided by the chunk length,
// rounded up.
struct ChunkFlushCase {
    const char* name;
    size_t pending;
    size_t chunkCount;
};

class ProcessRemainingAudio : public ::testing::TestWithParam<ChunkFlushCase> {};

// Every pending sample reaches a chunk exactly once, in order, and only the last chunk is padded.
TEST_P(ProcessRemainingAudio, processesEveryFullChunkThenThePaddedTail) {
    constexpr size_t kChunk = 2560;
    const std::vector<float> pending = ramp(GetParam().pending);
    std::vector<float> buffer = pending;
    std::vector<std::vector<float>> chunks;
    // std::span does not own its samples, so each chunk is copied out before the callback returns.
    const bool processed = StreamingAsrUtils::processRemainingAudio(
        buffer, kChunk, [&](std::span<const float> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });

    // The result is true exactly when there was audio to flush; an empty buffer makes no callback
    // call.
    EXPECT_EQ(processed, !pending.empty());
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(chunks.size(), GetParam().chunkCount);
    std::vector<float> joined;
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.size(), kChunk);
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    // The joined chunks must equal the input followed by zeros up to a whole number of chunks:
    // 3000 samples give 2 chunks, so 1..3000 then 2120 zeros.
    EXPECT_EQ(joined, padded(pending, chunks.size() * kChunk));
}

// 2560 and 5120 are exact multiples needing no padding, while 5121 spills a single sample into a
// third chunk.
INSTANTIATE_TEST_SUITE_P(Cases, ProcessRemainingAudio,
                         ::testing::Values(ChunkFlushCase{"empty", 0, 0}, ChunkFlushCase{"shortTail", 1000, 1},
                                           ChunkFlushCase{"oneChunk", 2560, 1}, ChunkFlushCase{"chunkAndTail", 3000, 2},
                                           ChunkFlushCase{"twoChunks", 5120, 2}, ChunkFlushCase{"twoChunksAndTail", 5121, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// With 3000 samples the first call gets the full chunk and the second call, the padded tail,
// throws.
TEST(StreamingAsrUtils, aFailedChunkStaysFirstAndItsRetryFinishes) {
    const std::vector<float> pending = ramp(3000);
    std::vector<float> buffer = pending;
    int calls = 0;
    auto failSecond = [&](std::span<const float>) {
        if (++calls == 2) throw ASRError::processingFailed("boom");
    };
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 2560, failSecond), ASRError);
    // The 2560 consumed samples are gone and the buffer now holds the tail already padded to 2560,
    // so padding happens before the callback and survives its failure.
    EXPECT_EQ(buffer, padded(range(pending, 2560, 3000), 2560));

    std::vector<std::vector<float>> retried;
    // The retry sends that padded tail once, unchanged, with no second round of padding, and
    // reports true.
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(
        buffer, 2560, [&](std::span<const float> chunk) { retried.emplace_back(chunk.begin(), chunk.end()); }));
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0], padded(range(pending, 2560, 3000), 2560));
}

TEST(StreamingAsrUtils, rejectsAChunkLengthBelowOne) {
    std::vector<float> buffer = ramp(10);
    EXPECT_THAT([&] { StreamingAsrUtils::processRemainingAudio(buffer, 0, [](std::span<const float>) {}); },
                ThrowsMessage<ASRError>("ASR processing failed: chunkSamples must be positive (got 0)"));
    // The zero length is refused before anything is removed, so all 10 samples remain.
    EXPECT_EQ(buffer.size(), 10u);
}

TEST(StreamingAsrUtils, appendsConvertedAudioAndResetsSharedState) {
    const AudioConverter converter;
    std::vector<float> audio{0.5f};
    const std::vector<float> samples = ramp(4);
    // The converted values of ramp(4) are appended after the existing 0.5 rather than replacing
    // it.
    StreamingAsrUtils::appendAudio(streamingtest::pcmBuffer(samples), converter, audio);
    EXPECT_EQ(audio, (std::vector<float>{0.5f, 1, 2, 3, 4}));

    std::vector<int> tokens{1, 2};
    int processedChunks = 7;
    StreamingAsrUtils::resetSharedState(audio, tokens, processedChunks);
    EXPECT_TRUE(audio.empty());
    // Capacity 0 shows the reset releases the storage, not just the elements.
    EXPECT_EQ(audio.capacity(), 0u);
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(processedChunks, 0);
}

}  // namespace
}  // namespace sonalith
