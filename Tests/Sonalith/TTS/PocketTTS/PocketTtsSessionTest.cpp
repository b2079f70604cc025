/*
 * Tests the PocketTTS synthesizer's queued sessions, its one-shot and streaming synthesis, and its
 * model-store binding against a tiny language pack written to a temporary directory. The fixture
 * loads one store per placement once for the whole suite. Each test binds that store with
 * withModelStore around the call that creates a session or stream, because those calls throw when
 * no store is bound. Tests then enqueue texts, call finish or cancel, and drain the frame stream.
 * They check frame numbering, seed determinism, how fast shutdown happens, and the errors that
 * next() rethrows.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Support/LogRecorder.hpp"
#include "Support/PocketTtsModelSet.hpp"
#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Placement = PocketTtsModelPlacement;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace Synth = PocketTtsSynthesizer;
using Frame = Synth::AudioFrame;

// Pulls frames until next() returns an empty optional, keeping their order. Any exception thrown
// by next() propagates to the caller, which is how the failure tests observe session errors.
std::vector<Frame> drain(PocketTtsFrameStream& stream) {
    std::vector<Frame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
}

// Concatenates the samples of every frame in order, so two runs can be compared as one waveform
// whatever their frame boundaries.
std::vector<float> joined(const std::vector<Frame>& frames) {
    std::vector<float> samples;
    for (const auto& frame : frames) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    return samples;
}

// Stores over one tiny pack on disk, loaded once per placement for the suite.
class PocketTtsSessionTest : public ::testing::TestWithParam<Placement> {
protected:
    // The pack is written and each store is loaded only once, because every parameterised test
    // reuses them. Only gpu and aneState are put in the map, so store() throws from at() for any
    // other placement.
    static void SetUpTestSuite() {
        base_ = std::make_unique<testsupport::TemporaryDirectory>();
        testsupport::writePocketTtsLanguagePack(base_->path() / "Models/pocket-tts/v2.1/english");
        for (auto placement : {Placement::gpu, Placement::aneState}) {
            auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base_->path(),
                                                               PocketTtsPrecision::fp16, placement);
            store->loadIfNeeded();
            stores_[placement] = store;
        }
    }
    // The stores are released before the temporary directory is removed, so no store outlives the
    // files it was loaded from.
    static void TearDownTestSuite() {
        stores_.clear();
        base_.reset();
    }

    std::shared_ptr<PocketTtsModelStore> store() const { return stores_.at(GetParam()); }
    PocketTtsVoiceData alba() const { return store()->voiceData("alba"); }
    // makeSession must run inside withModelStore, or it throws the "requires a model store
    // context" error tested at the end of this file. Without a voice argument the session speaks
    // with the pack's "alba" voice.
    std::shared_ptr<PocketTtsSession> session(std::optional<uint64_t> seed, float temperature = 0.7f,
                                              const std::optional<PocketTtsVoiceData>& voice = std::nullopt) const {
        return Synth::withModelStore(store(), [&] {
            return Synth::makeSession(voice ? *voice : alba(), temperature, seed, PocketTtsLanguage::english);
        });
    }

    static inline std::unique_ptr<testsupport::TemporaryDirectory> base_;
    static inline std::map<Placement, std::shared_ptr<PocketTtsModelStore>> stores_;
};

TEST_P(PocketTtsSessionTest, speaksQueuedTextsInOrderAndSkipsBlankOnes) {
    // Temperature 0 makes the audio deterministic, so one frame can be compared against the
    // expected values.
    const auto speaker = session(1, 0.0f);
    speaker->enqueue("Hello there.");
    speaker->enqueue(" \n\t ");
    speaker->enqueue("Hello there.");
    speaker->finish();
    // Text enqueued after finish is never spoken.
    speaker->enqueue("never spoken");
    const std::vector<Frame> frames = drain(speaker->frames());
    // Two spoken texts of 16 frames each give 32 frames. The blank text takes no utterance index.
    // For example, i = 17 maps to utterance 1, frame 1.
    ASSERT_EQ(frames.size(), 32u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].utteranceIndex, static_cast<int64_t>(i / 16));
        EXPECT_EQ(frames[i].frameIndex, static_cast<int64_t>(i % 16));
        EXPECT_EQ(frames[i].chunkIndex, 0);
        EXPECT_EQ(frames[i].chunkCount, 1);
    }
    // The first text is spoken from the pack's initial decoder state, as a one-shot stream is.
    const auto expected = testsupport::pocketTtsExpectedAudio(
        testsupport::pocketTtsAlbaAccumulator({1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4}), 16);
    EXPECT_NEAR(frames[15].samples[100], expected[15][100], 1e-5);
}

TEST_P(PocketTtsSessionTest, sessionsOfOneSeedAgree) {
    const auto first = session(7);
    const auto second = session(7);
    const auto other = session(8);
    for (const auto& speaker : {first, second, other}) {
        speaker->enqueue("Hello there.");
        // other speaks the text only once, so c holds 16 frames while a and b hold 32.
        if (speaker != other) speaker->enqueue("Hello there.");
        speaker->finish();
    }
    const auto a = drain(first->frames());
    const auto b = drain(second->frames());
    const auto c = drain(other->frames());
    EXPECT_EQ(joined(a), joined(b));
    ASSERT_EQ(c.size(), 16u);
    EXPECT_NE(a[0].samples, c[0].samples);
    // Within one session the generator runs on: the same text twice gets new noise.
    EXPECT_NE(a[0].samples, a[16].samples);
}

TEST_P(PocketTtsSessionTest, cancelEndsTheFramesAtOnce) {
    const auto speaker = session(3);
    speaker->enqueue("hello world hello world hello world hello world hello world hello world.");
    ASSERT_TRUE(speaker->frames().next().has_value());
    speaker->cancel();
    // A second cancel must be harmless.
    speaker->cancel();
    speaker->enqueue("Hello there.");
    const auto start = std::chrono::steady_clock::now();
    // Frames made before the cancel may still wait for the reader (the generator runs ahead of
    // it); the text sent after the cancel is never spoken, and the stream ends.
    for (const Frame& frame : drain(speaker->frames())) EXPECT_EQ(frame.utteranceIndex, 0) << "a frame of a later text";
    // Draining must end promptly after the cancel, not only once the long text has been fully
    // generated.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_P(PocketTtsSessionTest, aReaderLeavingStopsTheSession) {
    auto speaker = session(3);
    speaker->enqueue("hello world hello world hello world hello world hello world hello world.");
    // takeFrames moves the stream out of the session. The session's own frames() then reports the
    // end immediately, as the next line checks.
    PocketTtsFrameStream frames = speaker->takeFrames();
    EXPECT_FALSE(speaker->frames().next().has_value()) << "the session's own end reads as ended";
    // The stream now holds the last reference to the session, so destroying the stream is what
    // ends the session.
    frames.holdProducer(std::move(speaker));
    ASSERT_TRUE(frames.next().has_value());
    const auto start = std::chrono::steady_clock::now();
    { PocketTtsFrameStream leaving = std::move(frames); }  // stops and joins the session's thread
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_P(PocketTtsSessionTest, anEmptyClonedVoiceSpeaksFromAnEmptyCache) {
    // A voice with no cache data and offset 0. The expected audio is alba's accumulator with
    // alba's voice contribution (kAlbaAccumulator) subtracted.
    const auto speaker = session(5, 0.0f, PocketTtsVoiceData({}, 0, std::nullopt));
    speaker->enqueue("Hello there.");
    speaker->finish();
    const auto frames = drain(speaker->frames());
    ASSERT_EQ(frames.size(), 16u);
    const auto expected = testsupport::pocketTtsExpectedAudio(
        testsupport::pocketTtsAlbaAccumulator({1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4}) - testsupport::kAlbaAccumulator, 16);
    EXPECT_NEAR(frames[3].samples[7], expected[3][7], 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Placements, PocketTtsSessionTest, ::testing::Values(Placement::gpu, Placement::aneState),
                         [](const auto& info) { return std::string(info.param == Placement::gpu ? "gpu" : "aneState"); });

using PocketTtsStatefulSessionTest = PocketTtsSessionTest;

TEST_P(PocketTtsStatefulSessionTest, prefillsTheVoiceOnceAndFailsLaterTextsAfterAnError) {
    testing::LogRecorder recorder("PocketTtsSession");
    const auto speaker = session(2, 0.0f);
    speaker->enqueue("Hello there.");
    speaker->enqueue("Hello there.");
    speaker->finish();
    // Two texts of 16 frames each give 32 frames.
    EXPECT_EQ(drain(speaker->frames()).size(), 32u);
    const auto lines = recorder.lines();
    // Exactly one snapshot line across two texts shows the voice is prefilled once per session,
    // not once per text.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.starts_with("INFO Session state voice snapshot ready at position ");
              }), 1);
    EXPECT_THAT(lines, ::testing::Contains("INFO Session state voice snapshot ready at position 2"));

    // A voice the engine cannot take ends the frames with the error; later texts are ignored.
    PocketTtsVoiceData wrong = alba();
    // Removing one layer leaves 5 layers against the model's 6, which produces the error text
    // expected below.
    wrong.cacheSnapshot->layers.pop_back();
    const auto failing = session(2, 0.0f, wrong);
    failing->enqueue("Hello there.");
    failing->enqueue("Hello there.");
    failing->finish();
    // The error is raised from next() during the drain, not from enqueue or finish.
    EXPECT_THAT([&] { drain(failing->frames()); },
                ThrowsMessage<PocketTTSError>(StrEq("Processing failed: voice snapshot layer count 5 != model layer count 6")));
}

// Only the aneState placement runs the stateful session path that writes the snapshot log line.
INSTANTIATE_TEST_SUITE_P(Stateful, PocketTtsStatefulSessionTest, ::testing::Values(Placement::aneState),
                         [](const auto&) { return std::string("aneState"); });

using PocketTtsStreamingTest = PocketTtsSessionTest;

TEST_P(PocketTtsStreamingTest, streamsEveryChunkOfALongTextInOrder) {
    // A budget of 5 tokens cuts "hello world, hello world." into two chunks of 3 words at most.
    PocketTtsFrameStream stream = Synth::withModelStore(store(), [&] {
        // The fifth argument is the token budget per chunk, and 11 is the seed.
        return Synth::synthesizeStreaming("hello world, hello world.", alba(), 0.0f, 11, 5, PocketTtsLanguage::english);
    });
    const auto frames = drain(stream);
    ASSERT_FALSE(frames.empty());
    const int64_t chunks = frames.front().chunkCount;
    EXPECT_EQ(chunks, 2);
    int64_t chunk = 0;
    int64_t expectedFrame = 0;
    for (const auto& frame : frames) {
        // Chunk indices must step up by exactly one, and frameIndex starts again at 0 in each
        // chunk.
        if (frame.chunkIndex != chunk) {
            EXPECT_EQ(frame.chunkIndex, chunk + 1);
            chunk = frame.chunkIndex;
            expectedFrame = 0;
        }
        EXPECT_EQ(frame.frameIndex, expectedFrame++);
        // Only the aneState placement numbers utterances in a one-shot stream; on gpu the field
        // stays empty.
        EXPECT_EQ(frame.utteranceIndex, GetParam() == Placement::aneState ? std::optional<int64_t>(0) : std::nullopt);
    }
    // Ending on chunk 1 confirms that both chunks were streamed.
    EXPECT_EQ(chunk, 1);
}

TEST_P(PocketTtsStreamingTest, anEmptyTextIsRefusedBeforeAnyFrame) {
    // A stream of nothing would be eight spaces' worth of noise presented as speech.
    EXPECT_THAT([&] {
        (void)Synth::withModelStore(
            store(), [&] { return Synth::synthesizeStreaming("", alba(), 0.0f, 11, 50, PocketTtsLanguage::english); });
    }, ThrowsMessage<PocketTTSError>(StrEq("Processing failed: (empty input)")));
}

// With the same text, temperature, seed and budget, the one-shot result must equal the joined
// stream sample for sample.
TEST_P(PocketTtsStreamingTest, theOneShotJoinsTheStreamOfTheSameSeed) {
    PocketTtsFrameStream stream = Synth::withModelStore(
        store(), [&] { return Synth::synthesizeStreaming("Hello there.", alba(), 0.7f, 21, 50, PocketTtsLanguage::english); });
    const auto frames = drain(stream);
    const auto result = Synth::withModelStore(
        store(), [&] { return Synth::synthesize("Hello there.", alba(), 0.7f, 21, false, 50, PocketTtsLanguage::english); });
    EXPECT_EQ(result.frameCount, static_cast<int64_t>(frames.size()));
    EXPECT_EQ(result.samples, joined(frames));
    // The encoded audio is 44 bytes plus two bytes per sample.
    EXPECT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
}

TEST_P(PocketTtsStreamingTest, aReaderLeavingStopsTheGenerator) {
    auto stream = std::make_unique<PocketTtsFrameStream>(Synth::withModelStore(store(), [&] {
        return Synth::synthesizeStreaming("hello world hello world hello world hello world hello world.", alba(), 0.7f,
                                          5, 50, PocketTtsLanguage::english);
    }));
    ASSERT_TRUE(stream->next().has_value());
    const auto start = std::chrono::steady_clock::now();
    // Destroying the stream after one frame must stop the generator within two seconds rather than
    // wait for the rest of the text.
    stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The flow noise is scaled by the square root of the temperature: any other value made every
// frame not a number, written out as silence.
TEST_P(PocketTtsStreamingTest, aTemperatureThatIsNotAFiniteNumberOfAtLeastZeroIsRefused) {
    // NaN, infinity and a negative value are each checked, and the error message must print the
    // value the way the paired text shows it.
    for (const auto& [temperature, text] : {std::pair{NAN, "nan"}, std::pair{INFINITY, "inf"}, std::pair{-0.5f, "-0.5"}}) {
        const auto refusal =
            StrEq(std::string("Processing failed: temperature must be a finite number of at least 0 (got ") + text + ")");
        Synth::withModelStore(store(), [&] {
            EXPECT_THAT([&] { Synth::synthesize("Hello.", alba(), temperature, 1, false, 50, PocketTtsLanguage::english); },
                        ThrowsMessage<PocketTTSError>(refusal));
            EXPECT_THAT([&] { Synth::synthesizeStreaming("Hello.", alba(), temperature, 1, 50, PocketTtsLanguage::english); },
                        ThrowsMessage<PocketTTSError>(refusal));
            // All three entry points validate temperature before any generation starts.
            EXPECT_THAT([&] { Synth::makeSession(alba(), temperature, 1, PocketTtsLanguage::english); },
                        ThrowsMessage<PocketTTSError>(refusal));
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Placements, PocketTtsStreamingTest, ::testing::Values(Placement::gpu, Placement::aneState),
                         [](const auto& info) { return std::string(info.param == Placement::gpu ? "gpu" : "aneState"); });

// Each synthesizer entry point throws the same error when no store is bound. That includes
// synthesize by voice name, synthesize with voice data, streaming, and both session makers.
TEST(PocketTtsSynthesizerContextTest, everyOperationNeedsABoundStore) {
    const auto message = StrEq("Processing failed: PocketTtsSynthesizer requires a model store context.");
    const PocketTtsVoiceData voice;
    EXPECT_THAT([&] { Synth::synthesize("hi", "alba", 0.7f, 1, false, 50, PocketTtsLanguage::english); },
                ThrowsMessage<PocketTTSError>(message));
    EXPECT_THAT([&] { Synth::synthesize("hi", voice, 0.7f, 1, false, 50, PocketTtsLanguage::english); },
                ThrowsMessage<PocketTTSError>(message));
    EXPECT_THAT([&] { Synth::synthesizeStreaming("hi", voice, 0.7f, 1, 50, PocketTtsLanguage::english); },
                ThrowsMessage<PocketTTSError>(message));
    EXPECT_THAT([&] { Synth::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english); }, ThrowsMessage<PocketTTSError>(message));
    EXPECT_THAT([&] { Synth::makeStateSession(voice, 0.7f, 1, PocketTtsLanguage::english, 50); },
                ThrowsMessage<PocketTTSError>(message));
    // The store is built with no base path and is never loaded, so binding it succeeds but
    // synthesis later fails on missing constants.
    const auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt,
                                                             PocketTtsPrecision::fp16, Placement::gpu);
    Synth::withModelStore(store, [&] {
        EXPECT_EQ(Synth::Context::modelStore(), store);
        const auto inner = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::german, std::nullopt,
                                                                 PocketTtsPrecision::fp16, Placement::gpu);
        // A nested binding shadows the outer one only for the duration of the inner call.
        Synth::withModelStore(inner, [&] { EXPECT_EQ(Synth::Context::modelStore(), inner); });
        EXPECT_EQ(Synth::Context::modelStore(), store) << "the outer binding is back";
        EXPECT_THAT([&] { Synth::synthesize("hi", voice, 0.7f, 1, false, 50, PocketTtsLanguage::english); },
                    ThrowsMessage<PocketTTSError>(StrEq("Model PocketTTS constants not loaded not found")));
    });
    // Once the outermost withModelStore returns, no store remains bound.
    EXPECT_EQ(Synth::Context::modelStore(), nullptr);
}

}  // namespace
}  // namespace sonalith
