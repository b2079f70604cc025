/*
 * Exercises the streaming front end of the LS-EEND diarizer. A StreamingChunkQueue keeps
 * zero-filled left context and hands out fixed-size float chunks. The LSEENDFeatureProvider passes
 * audio through an audio queue into mel frames, then through a mel queue into LSEENDInput chunks
 * that carry a decoder mask and a warmup count. The tests pin the derived geometry and check that
 * features appear only once a whole chunk and its right context have arrived. They also check that
 * feeding audio in pieces matches feeding it at once, and that reset and snapshot rollback restore
 * the stream.
 */
#include "Sonalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include "Support/LSEENDModelSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace sonalith {
namespace {

using testsupport::LSEENDBundleOptions;

// The geometry of the metadata example: 10-frame chunks of 10 mel frames, context 15, 23 bands.
LSEENDMetadata exampleMetadata() {
    return LSEENDMetadata::decode(testsupport::lseendConfigText(
        {.chunkSize = 10, .convDelay = 2, .contextSize = 15, .subsampling = 10, .nMels = 23}));
}

// Makes a sine of amplitude 0.3 at a 16 kHz sample rate, so 16000 samples are one second.
std::vector<float> tone(std::size_t samples, double hz = 440.0) {
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        audio[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    }
    return audio;
}

TEST(StreamingChunkQueueTest, geometryAndChunking) {
    // Takes chunks of 100 frames of 23 bands with 15 and 6 context frames. Context is (15 + 6) ×
    // 23 = 483 floats, a chunk is 2300 and a padded chunk 2783. A fresh queue already holds the 15
    // leading frames as 345 zero floats.
    StreamingChunkQueue queue(100, 15, 6, 23);
    EXPECT_EQ(queue.contextFloats(), 483);
    EXPECT_EQ(queue.chunkFloats(), 2300);
    EXPECT_EQ(queue.paddedChunkFloats(), 2783);
    EXPECT_EQ(queue.unreadFloats(), 345);
    EXPECT_FALSE(queue.hasChunk());
    // The 345 seeded floats plus 4738 appended give 5083. The first padded chunk takes 2783 and
    // each further chunk only 2300 more, because chunks overlap by their context, so exactly two
    // are ready.
    queue.append(std::vector<float>(2783 - 345 + 2300, 1.0f));
    EXPECT_EQ(queue.readyChunks(), 2);
    const auto first = queue.popNextChunk();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 2783u);
    // Index 344 is the last seeded zero and index 345 the first appended value.
    EXPECT_EQ((*first)[344], 0.0f);
    EXPECT_EQ((*first)[345], 1.0f);
    EXPECT_EQ(queue.readyChunks(), 1);
    // reset restores the initial zero context rather than emptying the queue.
    queue.reset();
    EXPECT_EQ(queue.unreadFloats(), 345);
    queue.append(std::vector<float>(2783 - 345 + 2 * 2300, 1.0f));
    // popAllChunks returns every ready chunk as one buffer in which the 3 × 2300 chunk floats
    // share a single 483-float context. An exhausted queue gives nullopt.
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 3u * 2300u + 483u);
    EXPECT_FALSE(queue.popAllChunks().has_value());
}

TEST(LSEENDFeatureProviderTest, metadataExampleGeometry) {
    // Each chunk is 100 mel frames. The audio queue needs 16000 samples per chunk plus 256 left
    // and 96 right context samples, and the mel chunk padded with its context is 121 frames of 23
    // bands.
    LSEENDFeatureProvider provider(exampleMetadata());
    EXPECT_EQ(provider.audioQueue().chunkFloats(), 16000);
    EXPECT_EQ(provider.audioQueue().leftContextFloats(), 256);
    EXPECT_EQ(provider.audioQueue().contextFloats(), 256 + 96);
    EXPECT_EQ(provider.melQueue().paddedChunkFloats(), 121 * 23);
    EXPECT_EQ(provider.flushSampleCount(), 5856);
    // The mask has 12 entries, 10 + 2, with as many leading zeros as convDelay.
    EXPECT_EQ(provider.decoderMaskPattern(), (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(LSEENDFeatureProviderTest, audioBecomesFramesOnlyInWholeChunks) {
    LSEENDFeatureProvider provider(exampleMetadata());
    const auto audio = tone(16096);
    // 16095 samples are one short of the 16000-sample chunk plus its 96 samples of right context,
    // so only the 15 zero context frames are present.
    provider.enqueueAudio(std::span<const float>(audio).first(16095), std::nullopt, true);
    EXPECT_EQ(provider.melQueue().unreadFloats(), 15 * 23);
    provider.enqueueAudio(std::span<const float>(audio).subspan(16095), std::nullopt, true);
    // The one extra sample completes the chunk, and all 100 frames arrive together. The resulting
    // 115 frames are still short of the 121-frame padded mel chunk, so nothing is emitted.
    EXPECT_EQ(provider.melQueue().unreadFloats(), (15 + 100) * 23);
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
}

TEST(LSEENDFeatureProviderTest, warmupLeadsEachStreamAndTheFirstFrameIsZero) {
    LSEENDFeatureProvider provider(exampleMetadata());
    provider.enqueueAudio(tone(16000 * 4), std::nullopt, true);
    LSEENDInput* input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    // Only the first chunk of a stream carries warmup; the second has a full mask.
    EXPECT_EQ(input->warmupFrames(), 2);
    EXPECT_EQ(input->decoderMask()[1], 0.0);
    EXPECT_EQ(input->decoderMask()[2], 1.0);
    // The first real frame follows the 15 context frames and equals its own mean.
    for (int b = 0; b < 23; ++b) EXPECT_EQ(input->melFeatures()[15 * 23 + b], 0.0) << b;
    EXPECT_NE(input->melFeatures()[16 * 23 + 3], 0.0);
    input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->warmupFrames(), 0);
    EXPECT_EQ(input->decoderMask()[0], 1.0);

    // reset starts a new stream, so its first chunk again carries two warmup frames.
    provider.reset();
    provider.enqueueAudio(tone(16000 * 3), std::nullopt, true);
    input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->warmupFrames(), 2);
}

TEST(LSEENDFeatureProviderTest, piecesOrWholeGiveEqualChunks) {
    const auto audio = tone(16000 * 3 + 777, 1234.0);
    LSEENDFeatureProvider whole(exampleMetadata());
    LSEENDFeatureProvider pieces(exampleMetadata());
    whole.enqueueAudio(audio, std::nullopt, true);
    // Pieces of 997 samples do not line up with the 16000-sample chunks, so chunk boundaries fall
    // inside pieces; the last piece takes the remainder.
    for (std::size_t at = 0; at < audio.size(); at += 997) {
        pieces.enqueueAudio(std::span<const float>(audio).subspan(at, std::min<std::size_t>(997, audio.size() - at)),
                            16000.0, at % 2 == 0);
    }
    // Both streams are padded out with silence so that the 48777 samples yield three chunks,
    // though the drain flag differs between them.
    whole.drainRightContextWithSilence(true);
    pieces.drainRightContextWithSilence(false);
    int chunks = 0;
    while (LSEENDInput* a = whole.emitNextChunk()) {
        LSEENDInput* b = pieces.emitNextChunk();
        ASSERT_NE(b, nullptr);
        // Equal up to rounding: a batch of another size may round a product's last bit differently.
        for (std::int64_t i = 0; i < a->melFeatures().count(); ++i) {
            ASSERT_NEAR(a->melFeatures()[i], b->melFeatures()[i], 1e-5) << i;
        }
        EXPECT_EQ(a->warmupFrames(), b->warmupFrames());
        ++chunks;
    }
    EXPECT_EQ(pieces.emitNextChunk(), nullptr);
    EXPECT_EQ(chunks, 3);
}

TEST(LSEENDFeatureProviderTest, rollbackRestoresQueuesStatisticsAndState) {
    LSEENDFeatureProvider provider(exampleMetadata());
    provider.enqueueAudio(tone(16000 * 2), std::nullopt, true);
    // The snapshot captures the provider after two seconds; the 900 Hz audio that follows must
    // leave no trace after rollback.
    auto snapshot = provider.takeSnapshot();
    provider.enqueueAudio(tone(16000 * 2, 900.0), std::nullopt, true);
    // Builds the reference from a fresh provider fed only the first two seconds and drained the
    // same way.
    const std::vector<float> before = [&] {
        LSEENDFeatureProvider fresh(exampleMetadata());
        fresh.enqueueAudio(tone(16000 * 2), std::nullopt, true);
        fresh.drainRightContextWithSilence(true);
        LSEENDInput* input = fresh.emitNextChunk();
        std::vector<float> values(static_cast<std::size_t>(input->melFeatures().count()));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(input->melFeatures()[static_cast<std::int64_t>(i)]);
        return values;
    }();
    provider.rollback(std::move(snapshot), false);
    provider.drainRightContextWithSilence(true);
    LSEENDInput* input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    // Exact equality is required, not a tolerance: rollback must restore the same queued data and
    // statistics so the computation repeats bit for bit.
    for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(input->melFeatures()[static_cast<std::int64_t>(i)], before[i]);
}

}  // namespace
}  // namespace sonalith
