/*
 * Tests PocketTtsMimiFrames, which decodes latent frames through the Mimi decoder model while the
 * caller keeps going, and passes the resulting audio frames to a PocketTtsFrameStream writer. A
 * tiny decoder is written and loaded once per suite. Each test starts from a fresh initial Mimi
 * state and checks results against runMimiDecoder, or checks how a decoding failure is reported.
 * The call order is decode per frame, finish once, then the writer's own finish before the stream
 * is drained.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiFrames.hpp"

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Support/NonFiniteValues.hpp"
#include "Support/PocketTtsTinyModels.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace Synth = PocketTtsSynthesizer;

class PocketTtsMimiFramesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::pockettiny::writeMimiDecoder(folder_->path() / "mimi.mlmodelc");
        mimi_ = ml::Model::load(folder_->path() / "mimi.mlmodelc");
    }
    static void TearDownTestSuite() {
        mimi_.reset();
        folder_.reset();
    }

    // The state is loaded from noFiles_, an empty folder, so every call yields the same starting
    // state.
    Synth::MimiState initialState() const { return Synth::loadMimiInitialState(noFiles_.path(), keys_); }

    // 32 equal values, 0.1 for frame 0 up to 0.5 for frame 4, so each step decodes a different
    // input.
    static std::vector<float> latentFor(int64_t frame) { return std::vector<float>(32, 0.1f * static_cast<float>(frame + 1)); }

    // Reads until next returns nothing; the tests call writer.finish before draining.
    static std::vector<Synth::AudioFrame> drain(PocketTtsFrameStream& stream) {
        std::vector<Synth::AudioFrame> frames;
        while (auto frame = stream.next()) frames.push_back(std::move(*frame));
        return frames;
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> folder_;
    static inline std::shared_ptr<ml::Model> mimi_;
    // Initialized per fixture object, after SetUpTestSuite has loaded mimi_.
    const PocketTtsMimiKeys keys_ = PocketTtsMimiKeys::discover(*mimi_);
    testsupport::TemporaryDirectory noFiles_;
};

// Decoding overlaps the caller, yet the frames are those of decoding one after another, in order.
TEST_F(PocketTtsMimiFramesTest, framesMatchDecodingOneAfterAnotherInOrder) {
    // The overlapped decoding runs on this state; a second fresh state below serves as the
    // sequential reference.
    auto [stream, writer] = PocketTtsFrameStream::make();
    Synth::MimiState overlapped = initialState();
    {
        // The frame fields are empty samples, frame index, chunk index, chunk count and utterance
        // index, as the checks below read them back. The block ends the frames object's lifetime
        // before writer.finish.
        PocketTtsMimiFrames frames(overlapped, *mimi_, keys_, writer);
        for (int64_t step = 0; step < 5; ++step) frames.decode(latentFor(step), Synth::AudioFrame{{}, step, 2, 3, 7});
        frames.finish();
    }
    writer.finish();
    const std::vector<Synth::AudioFrame> got = drain(stream);

    // The decoder state carries from one frame to the next, so matching all five frames against
    // one shared state shows they were decoded in order.
    Synth::MimiState sequential = initialState();
    ASSERT_EQ(got.size(), 5u);
    for (int64_t step = 0; step < 5; ++step) {
        const Synth::AudioFrame& frame = got[static_cast<size_t>(step)];
        EXPECT_EQ(frame.frameIndex, step);
        EXPECT_EQ(frame.chunkIndex, 2);
        EXPECT_EQ(frame.chunkCount, 3);
        EXPECT_EQ(frame.utteranceIndex, 7);
        EXPECT_EQ(frame.samples, Synth::runMimiDecoder(latentFor(step), sequential, *mimi_, keys_)) << "frame " << step;
    }
}

// A frame whose decoding fails never reaches the writer; the failure comes back to the producer
// at its next decode or at finish.
TEST_F(PocketTtsMimiFramesTest, aFailedFrameIsRethrownAndNeverWritten) {
    auto [stream, writer] = PocketTtsFrameStream::make();
    Synth::MimiState state = initialState();
    std::vector<float> broken(32, 0.0f);
    // One NaN input is enough to make the decoded sample 0 non-finite.
    broken[0] = testsupport::kNaNFloat;
    const auto notFinite = StrEq("Processing failed: Mimi audio output: sample 0 is not a finite number");
    PocketTtsMimiFrames frames(state, *mimi_, keys_, writer);
    // This call returns normally; the failure shows up at the next call.
    frames.decode(broken, Synth::AudioFrame{{}, 0, 0, 1, std::nullopt});
    EXPECT_THAT([&] { frames.decode(latentFor(1), Synth::AudioFrame{{}, 1, 0, 1, std::nullopt}); },
                ThrowsMessage<PocketTTSError>(notFinite));
    // A frame passed in after the error fails again, and finish reports that failure.
    frames.decode(broken, Synth::AudioFrame{{}, 2, 0, 1, std::nullopt});
    EXPECT_THAT([&] { frames.finish(); }, ThrowsMessage<PocketTTSError>(notFinite));
    writer.finish();
    // Frame 1's call threw before its frame was written, so the stream ends empty.
    EXPECT_TRUE(drain(stream).empty());
}

}  // namespace
}  // namespace sonalith
