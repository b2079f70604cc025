/*
 * Drives the streaming state update on hand-built states and prediction arrays. Embedding frames
 * carry a number in dimension 0 (from 1000 in the cache, 2000 in the FIFO, chosen per test for the
 * chunk), so a test can tell which frames moved from chunk to FIFO, from FIFO to speaker cache, or
 * survived cache compression. Predictions passed to streamingUpdate are rows of four slots
 * covering cache, FIFO and chunk in that order, and its last two arguments are the chunk's left
 * and right context frames. Top-k selection, the running silence embedding, the length checks with
 * their messages, and the sigmoid are covered too.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonalith {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Embedding width and number of speaker slots.
constexpr std::size_t D = 512;
constexpr std::size_t N = 4;

// `frames` embeddings whose dim 0 holds `first`, `first` + 1, ...
std::vector<float> embeddings(int frames, float first = 0) {
    std::vector<float> values(static_cast<std::size_t>(frames) * D, 0.0f);
    // Only dimension 0 is set, so comparing dimension 0 identifies the frame.
    for (int f = 0; f < frames; ++f) values[static_cast<std::size_t>(f) * D] = first + static_cast<float>(f);
    return values;
}

// `frames` probability frames where slot (frame % 4) speaks at `high` and the others at `low`.
std::vector<float> rotatingSpeakers(int frames, float high = 0.9f, float low = 0.05f) {
    std::vector<float> values(static_cast<std::size_t>(frames) * N, low);
    // Frame 5, for example, has slot 1 at `high` and slots 0, 2 and 3 at `low`.
    for (int f = 0; f < frames; ++f) values[static_cast<std::size_t>(f) * N + static_cast<std::size_t>(f % 4)] = high;
    return values;
}

SortformerStreamingState stateWith(const SortformerConfig& config, int cacheFrames, int fifoFrames) {
    auto state = SortformerStreamingState::make(config);
    // Cache frames are numbered from 1000 and FIFO frames from 2000; FIFO predictions are set only
    // when the FIFO holds frames.
    state.spkcache = embeddings(cacheFrames, 1000);
    state.spkcacheLength = cacheFrames;
    state.fifo = embeddings(fifoFrames, 2000);
    state.fifoLength = fifoFrames;
    if (fifoFrames > 0) state.fifoPreds = rotatingSpeakers(fifoFrames);
    return state;
}

TEST(SortformerStateUpdaterTest, firstUpdateConfirmsTheCoreAndFillsTheFifo) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    auto state = SortformerStreamingState::make(SortformerConfig::defaultPreset());
    std::vector<float> preds(13 * N);
    for (std::size_t i = 0; i < preds.size(); ++i) preds[i] = static_cast<float>(i);
    // With no left context and seven right context frames, the 13 chunk frames split into 6
    // confirmed and 7 tentative, that is 24 and 28 values of four slots.
    const auto result = updater.streamingUpdate(state, embeddings(13), preds, 0, 7);
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 24));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 24, preds.end()));
    EXPECT_EQ(state.fifoLength, 6);
    // The confirmed frames' embeddings, numbered 0 to 5, enter the FIFO with their predictions;
    // nothing reaches the cache yet.
    EXPECT_EQ(state.fifo, embeddings(6));
    EXPECT_EQ(*state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
}

// One pop scenario: the starting FIFO length, the confirmed frames pushed, and the frames expected
// to leave the FIFO.
struct PopCase {
    const char* name;
    SortformerConfig config;
    int fifoFrames;
    int pushedFrames;
    int popped;
};
void PrintTo(const PopCase& c, std::ostream* out) { *out << c.name; }  // by name, not its padded bytes
class SortformerFifoPopTest : public ::testing::TestWithParam<PopCase> {};

TEST_P(SortformerFifoPopTest, popsThePeriodOrTheWholeExcess) {
    const PopCase& c = GetParam();
    const SortformerStateUpdater updater(c.config);
    auto state = stateWith(c.config, 0, c.fifoFrames);
    // One left-context frame, the pushed frames, then seven right-context frames.
    const int chunkFrames = 1 + c.pushedFrames + 7;
    // The cache is empty, so predictions cover only the FIFO rows and the chunk rows.
    const auto preds = rotatingSpeakers(c.fifoFrames + chunkFrames);
    updater.streamingUpdate(state, embeddings(chunkFrames, 3000), preds, 1, 7);
    // period: 40 + 6 − 31 = 15 frames remain; balancedPeriod: 188 + 6 − 144 = 50; wholeExcess: 40
    // + 340 − 340 = 40.
    EXPECT_EQ(state.fifoLength, c.fifoFrames + c.pushedFrames - c.popped);
    EXPECT_EQ(state.fifoPreds->size(), static_cast<std::size_t>(state.fifoLength) * N);
    // Popped frames join the cache, compressed back to capacity once they overflow it.
    EXPECT_EQ(state.spkcacheLength, std::min(c.popped, c.config.spkcacheLen));
    EXPECT_EQ(state.spkcachePreds.has_value(), c.popped > c.config.spkcacheLen);
    if (c.popped <= c.config.spkcacheLen) {
        // 2000 is the oldest FIFO frame, so popping takes frames from the front of the FIFO.
        EXPECT_EQ(state.spkcache[0], 2000.0f);
    }
}
// wholeExcess pops 340 frames, more than the default cache's 188, so that case compresses and
// builds cache predictions.
INSTANTIATE_TEST_SUITE_P(Cases, SortformerFifoPopTest,
                         ::testing::Values(PopCase{"period", SortformerConfig::defaultPreset(), 40, 6, 31},
                                           PopCase{"balancedPeriod", SortformerConfig::balancedV2(), 188, 6, 144},
                                           PopCase{"wholeExcess", SortformerConfig::defaultPreset(), 40, 340, 340}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SortformerStateUpdaterTest, firstOverflowBuildsCachePredictionsAndCompressesToCapacity) {
    const SortformerConfig config = SortformerConfig::defaultPreset();
    const SortformerStateUpdater updater(config);
    // A full cache of 188 frames and a FIFO of 40; the mean silence embedding is all −7, so
    // silence frames placed by compression are recognisable by their dimension 0.
    auto state = stateWith(config, 188, 40);
    state.meanSilenceEmbedding.assign(D, -7.0f);
    state.silenceFrameCount = 1;
    // The model's view of the cache: slots take turns; ten frames have no speaker above 0.5.
    auto cachePreds = rotatingSpeakers(188);
    for (int f = 100; f < 110; ++f) {
        for (std::size_t s = 0; s < N; ++s) cachePreds[static_cast<std::size_t>(f) * N + s] = 0.3f;
    }
    // Prediction rows: 188 for the cache, 40 for the FIFO, then a chunk of 1 + 6 + 7.
    std::vector<float> preds = cachePreds;
    const auto rest = rotatingSpeakers(40 + 1 + 6 + 7);
    preds.insert(preds.end(), rest.begin(), rest.end());
    updater.streamingUpdate(state, embeddings(14, 3000), preds, 1, 7);

    ASSERT_EQ(state.spkcacheLength, 188);
    ASSERT_EQ(state.spkcache.size(), 188u * D);
    ASSERT_EQ(state.spkcachePreds->size(), 188u * N);
    int silence = 0;
    int lastSpeaker = -1;
    float lastFrame = -1;
    int silenceRun = 0;
    // Walks the compressed cache: frames grouped by their strongest slot in ascending slot order,
    // each group in its original order and followed by three silence frames.
    for (std::size_t j = 0; j < 188; ++j) {
        const float id = state.spkcache[j * D];
        if (id == -7.0f) {
            ++silence;
            ++silenceRun;
            // Silence frames carry zero predictions, checked here for slot 0.
            EXPECT_EQ((*state.spkcachePreds)[j * N], 0.0f);
            continue;
        }
        EXPECT_TRUE(id < 1100.0f || id >= 1110.0f) << "a frame without a speaker survived: " << id;
        int speaker = 0;
        for (std::size_t s = 1; s < N; ++s) {
            // Strongest slot of the row, ties going to the lower slot.
            if ((*state.spkcachePreds)[j * N + s] > (*state.spkcachePreds)[j * N + static_cast<std::size_t>(speaker)]) speaker = static_cast<int>(s);
        }
        if (speaker != lastSpeaker) {
            if (lastSpeaker >= 0) {
                EXPECT_EQ(silenceRun, 3) << "silence after speaker " << lastSpeaker;
            }
            EXPECT_GT(speaker, lastSpeaker);
            lastSpeaker = speaker;
            lastFrame = -1;
        } else {
            EXPECT_EQ(silenceRun, 0);
        }
        silenceRun = 0;
        EXPECT_GT(id, lastFrame);
        lastFrame = id;
    }
    // Four slots with three silence frames each give 12, and the cache ends with the last group's
    // three.
    EXPECT_EQ(silence, 12);
    EXPECT_EQ(silenceRun, 3);

    // Updates that do not overflow leave the compressed cache alone.
    const auto cacheBefore = state.spkcache;
    auto next = *state.spkcachePreds;
    // Rows for the current FIFO at 0.5 follow the compressed cache's predictions, then the chunk's
    // 14 rows.
    next.resize((188 + static_cast<std::size_t>(state.fifoLength)) * N, 0.5f);
    const auto chunk = rotatingSpeakers(1 + 6 + 7);
    next.insert(next.end(), chunk.begin(), chunk.end());
    updater.streamingUpdate(state, embeddings(14, 4000), next, 1, 7);
    // The cache did not overflow this time, so it is unchanged.
    EXPECT_EQ(state.spkcache, cacheBefore);
}

TEST(SortformerStateUpdaterTest, aCacheWithoutSpeakersCompressesToSilence) {
    const SortformerConfig config = SortformerConfig::defaultPreset();
    const SortformerStateUpdater updater(config);
    // 219 cache frames with every slot at 0.4.
    auto state = stateWith(config, 219, 0);
    state.spkcachePreds = std::vector<float>(219 * N, 0.4f);
    state.meanSilenceEmbedding.assign(D, -3.0f);
    // Compressing to 188 fills every place with the mean silence embedding and zero predictions.
    updater.compressSpkcache(state);
    ASSERT_EQ(state.spkcacheLength, 188);
    for (std::size_t j = 0; j < 188; ++j) EXPECT_EQ(state.spkcache[j * D + 1], -3.0f);
    EXPECT_EQ(*state.spkcachePreds, std::vector<float>(188 * N, 0.0f));
}

TEST(SortformerStateUpdaterTest, topKKeepsEarlierFramesOnTiesAndDisablesSilenceFrames) {
    SortformerConfig config = SortformerConfig::defaultPreset();
    // One silence frame per slot, so four of the six picks go to silence.
    config.spkcacheSilFramesPerSpk = 1;
    const SortformerStateUpdater updater(config);
    const float inf = std::numeric_limits<float>::infinity();
    // 3 frames (the last a silence frame) x 4 slots.
    const std::vector<float> scores = {1, -inf, 2, -inf, 1, -inf, -inf, -inf, inf, inf, inf, inf};
    // Scores are three frames of four slots, and six picks are asked for.
    const auto top = updater.getTopKIndices(scores, 3, 6);
    // Kept: the four silence frames, then slot 2 frame 0 (2), then slot 0 frame 0 (1, before frame 1).
    EXPECT_EQ(top.indices, (std::vector<int>{0, 0, 0, 0, 0, 0}));
    // The four silence picks come back disabled with index 0, and the two kept picks are both from
    // frame 0; asking for zero picks returns nothing.
    EXPECT_EQ(top.isDisabled, (std::vector<bool>{false, true, true, false, true, true}));
    EXPECT_TRUE(updater.getTopKIndices(scores, 3, 0).indices.empty());
}

TEST(SortformerStateUpdaterTest, silentFramesMoveTheMeanSilenceEmbedding) {
    const SortformerConfig config = SortformerConfig::defaultPreset();
    const SortformerStateUpdater updater(config);
    auto state = stateWith(config, 0, 40);
    // Every FIFO prediction is 0.01, so no FIFO frame has a speaker.
    state.fifoPreds = std::vector<float>(40 * N, 0.01f);  // every FIFO frame is silent
    // The first FIFO frame holds 4 in every dimension and the rest hold 2, replacing their
    // numbering.
    for (std::size_t i = 0; i < state.fifo.size(); ++i) state.fifo[i] = i < D ? 4.0f : 2.0f;
    const auto preds = rotatingSpeakers(40 + 14);
    std::vector<float> fifoSilent = preds;
    // The prediction rows for the FIFO are silent as well.
    for (std::size_t i = 0; i < 40 * N; ++i) fifoSilent[i] = 0.01f;
    updater.streamingUpdate(state, embeddings(14, 0), fifoSilent, 1, 7);
    // The default period pops 31 frames, all silent: the oldest at 4 and thirty at 2, so the count
    // becomes 31 and the mean (4 + 60) / 31.
    EXPECT_EQ(state.silenceFrameCount, 31);
    EXPECT_NEAR(state.meanSilenceEmbedding[1], (4.0f + 30 * 2.0f) / 31, 1e-5f);
}

TEST(SortformerStateUpdaterTest, shortOutputsAreRefusedWithTheirMessages) {
    const SortformerConfig config = SortformerConfig::defaultPreset();
    const SortformerStateUpdater updater(config);
    auto state = stateWith(config, 20, 40);
    // Kept to show that a refused update leaves the state as it was.
    const auto before = state;
    // 240 is (20 cache + 40 FIFO rows) × 4 values, more than the 200 given.
    EXPECT_THAT([&] { updater.streamingUpdate(state, embeddings(14), std::vector<float>(200), 1, 7); },
                ThrowsMessage<SortformerError>(StrEq(
                    "Insufficient preds length: Not enough predictions for FIFO in streaming update: 240 > 200")));
    EXPECT_EQ(state.fifoPreds, before.fifoPreds);
    EXPECT_EQ(state.fifoLength, 40);

    auto fresh = SortformerStreamingState::make(config);
    // 4096 is 8 frames of 512, against 2560 for the five frames given.
    EXPECT_THAT([&] { updater.streamingUpdate(fresh, embeddings(5), std::vector<float>(100), 1, 7); },
                ThrowsMessage<SortformerError>(StrEq(
                    "Insufficient chunk length: Not enough chunk embeddings for streaming update: 4096 > 2560")));
    // With 40 values the chunk check's 28 passes and the tentative check's 56, that is 14 rows ×
    // 4, fails.
    EXPECT_THAT([&] { updater.streamingUpdate(fresh, embeddings(14), std::vector<float>(10 * N), 1, 7); },
                ThrowsMessage<SortformerError>(StrEq(
                    "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: "
                    "56 > 40")));
    // With 16 values both would fail, and the chunk check's message is the one thrown, so that
    // check runs first.
    EXPECT_THAT([&] { updater.streamingUpdate(fresh, embeddings(14), std::vector<float>(4 * N), 1, 7); },
                ThrowsMessage<SortformerError>(
                    StrEq("Insufficient preds length: Not enough predictions for chunk in streaming update: 28 > 16")));
    // None of the refused updates touched the fresh state's FIFO.
    EXPECT_EQ(fresh.fifoLength, 0);
}

TEST(SortformerStateUpdaterTest, sigmoidOfLogits) {
    const auto probabilities = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 100.0f, -100.0f});
    // Zero maps to exactly 0.5, while ±100 saturate to 1 and 0.
    EXPECT_EQ(probabilities[0], 0.5f);
    EXPECT_NEAR(probabilities[1], 1.0f, 1e-6f);
    EXPECT_NEAR(probabilities[2], 0.0f, 1e-6f);
}

}  // namespace
}  // namespace sonalith
