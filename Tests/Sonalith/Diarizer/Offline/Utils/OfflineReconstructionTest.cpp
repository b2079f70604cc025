/*
 * Tests the step that turns per-window slot weights into timed speaker segments, using a grid that
 * maps each window's local slots to global speakers and per-speaker centroids. Each case builds
 * one synthetic window of identical frames and passes a grid row and centroids. It then compares
 * each segment's speaker id, start, end and quality. Further cases cover the speaker-count
 * histogram log and re-embedding of stretches where someone talks but no speaker voted. The merge,
 * sanitise and speaker-database helpers are also tested on their own.
 */
#include "Sonalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include "Support/LogRecorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonalith {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One window of `frames` frames of 0.1 s starting at 0, every frame with the same three slot weights.
SegmentationOutput oneWindow(std::vector<float> weights, int64_t frames = 10) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 1;
    segmentation.numFrames = frames;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 0.1;
    segmentation.chunkOffsets = {0.0};
    // Every frame of the single window gets the same three slot weights.
    segmentation.speakerWeights = {std::vector<std::vector<float>>(static_cast<size_t>(frames), weights)};
    return segmentation;
}

// Keeps segments of any length and allows overlapping speakers, so the short single-window cases
// are not trimmed away.
OfflineDiarizerConfig lenient() {
    OfflineDiarizerConfig config;
    config.embedding.minSegmentDurationSeconds = 0.0;
    config.postProcessing.exclusiveSegments = false;
    return config;
}

// The segment fields the expectations compare, with a printer so failures show readable values.
struct Shape {
    std::string speakerId;
    float start;
    float end;
    float quality;
    friend bool operator==(const Shape&, const Shape&) = default;
    friend void PrintTo(const Shape& s, std::ostream* out) {
        *out << s.speakerId << " [" << s.start << ", " << s.end << "] q " << s.quality;
    }
};

std::vector<Shape> shapes(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Shape> result;
    for (const auto& s : segments) result.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
    return result;
}

// Centroid k is expected as speaker S(k+1); with one-hot centroids a segment's embedding shows
// which one it received.
const std::vector<std::vector<double>> kTwoCentroids{{1, 0}, {0, 1}};

TEST(Reconstruction, oneActiveSlotGivesOneSegment) {
    const auto segments = OfflineReconstruction(OfflineDiarizerConfig())
                              .buildSegments(oneWindow({0.9f, 0.0f, 0.0f}), {{0, 1, -2}}, kTwoCentroids);
    // Ten frames of 0.1 s form one 1 s segment whose quality is slot 0's weight, 0.9, and whose
    // embedding is centroid 0.
    EXPECT_THAT(shapes(segments), ElementsAre(Shape{"S1", 0.0f, 1.0f, 0.9f}));
    EXPECT_THAT(segments[0].embedding, ElementsAre(1.0f, 0.0f));
}

TEST(Reconstruction, slotsOfOneSpeakerVoteWithTheirLargestWeight) {
    // Slots 0 and 1 both map to speaker 1, which is labelled S2 and takes the larger weight, 0.7,
    // as its quality.
    const auto segments = OfflineReconstruction(lenient()).buildSegments(oneWindow({0.3f, 0.7f, 0.0f}), {{1, 1, -2}},
                                                                         kTwoCentroids);
    EXPECT_THAT(shapes(segments), ElementsAre(Shape{"S2", 0.0f, 1.0f, 0.7f}));
}

TEST(Reconstruction, speakerCountRoundsHalfToEven) {
    const std::vector<std::vector<double>> three{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // 1.5 rounds to 2: both mapped speakers talk in every frame, closing together in speaker order.
    EXPECT_THAT(shapes(OfflineReconstruction(lenient()).buildSegments(oneWindow({1.0f, 0.5f, 0.0f}), {{0, 1, -2}}, three)),
                ElementsAre(Shape{"S1", 0.0f, 1.0f, 1.0f}, Shape{"S2", 0.0f, 1.0f, 0.5f}));
    // 2.5 rounds to 2 as well: the weakest of three speakers is left out.
    EXPECT_THAT(shapes(OfflineReconstruction(lenient()).buildSegments(oneWindow({1.0f, 0.9f, 0.6f}), {{0, 1, 2}}, three)),
                ElementsAre(Shape{"S1", 0.0f, 1.0f, 1.0f}, Shape{"S2", 0.0f, 1.0f, 0.9f}));
}

TEST(Reconstruction, noSegmentsWithoutWindowsFramesOrDuration) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
    // No windows, or frames of zero duration, each give no segments even though the window holds
    // speech.
    SegmentationOutput empty = oneWindow({1.0f, 0, 0});
    empty.numChunks = 0;
    EXPECT_TRUE(reconstruction.buildSegments(empty, {}, kTwoCentroids).empty());
    SegmentationOutput noDuration = oneWindow({1.0f, 0, 0});
    noDuration.frameDuration = 0;
    EXPECT_TRUE(reconstruction.buildSegments(noDuration, {}, kTwoCentroids).empty());
}

TEST(Reconstruction, missingGridRowsAndNoCentroids) {
    // Without a grid row nothing votes, yet the count of 1 still picks speaker 0; without
    // centroids its segment carries an empty embedding.
    const auto segments = OfflineReconstruction(lenient()).buildSegments(oneWindow({1.0f, 0, 0}), {}, {});
    EXPECT_THAT(shapes(segments), ElementsAre(Shape{"S1", 0.0f, 1.0f, 0.0f}));
    EXPECT_TRUE(segments[0].embedding.empty());
}

TEST(Reconstruction, speakerCountHistogramIsLogged) {
    testing::LogRecorder log("OfflineReconstruction");
    // Four frames, each with a speaker count of 1, are logged as 1:4.
    OfflineReconstruction(lenient()).buildSegments(oneWindow({1.0f, 0, 0}, 4), {{0, 1, -2}}, kTwoCentroids);
    EXPECT_THAT(log.lines(), ElementsAre("DEBUG Speaker-count histogram 1:4"));
}

TEST(Reconstruction, zeroVoteStretchesAreReembedded) {
    OfflineDiarizerConfig config = lenient();
    config.zeroVoteReembed.enabled = true;
    // Slot 0 speaks but maps to no speaker: one talker, no votes, 1 s long.
    const SegmentationOutput segmentation = oneWindow({1.0f, 0, 0});
    std::vector<std::pair<double, double>> asked;
    // The embedder records each span it is asked for and returns a vector much closer to centroid
    // 1.
    const SpanEmbedder embedder = [&](double start, double end) -> std::optional<std::vector<float>> {
        asked.emplace_back(start, end);
        return std::vector<float>{0.1f, 0.9f};
    };
    testing::LogRecorder log("OfflineReconstruction");
    const auto segments = OfflineReconstruction(config).buildSegments(segmentation, {{-2, -2, -2}}, kTwoCentroids, embedder);
    // The whole 1 s stretch is embedded once and moves to S2, whose cosine 0.9 / √0.82 ≈ 0.994
    // beats 0.1 / √0.82 ≈ 0.110. Quality stays 0 because nothing voted.
    EXPECT_THAT(asked, ElementsAre(std::pair{0.0, 1.0}));
    EXPECT_THAT(shapes(segments), ElementsAre(Shape{"S2", 0.0f, 1.0f, 0.0f}));
    EXPECT_THAT(log.lines().back(),
                "INFO Zero-vote re-embed [0.00s\u20131.00s]: assigned S2 (cosines [0.110, 0.994])");

    const SpanEmbedder failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
    // When the embedder returns nothing, the segment keeps S1 from the tie-break.
    const auto kept = OfflineReconstruction(config).buildSegments(segmentation, {{-2, -2, -2}}, kTwoCentroids, failing);
    EXPECT_THAT(shapes(kept), ElementsAre(Shape{"S1", 0.0f, 1.0f, 0.0f}));
    EXPECT_THAT(log.lines().back(),
                "WARN Zero-vote re-embed [0.00s\u20131.00s]: embedding failed; keeping tie-break assignment");
}

// Every helper segment carries a one-element embedding; quality defaults to 0.5.
TimedSpeakerSegment segment(const char* speaker, float start, float end, float quality = 0.5f) {
    return TimedSpeakerSegment(speaker, {1.0f}, start, end, quality);
}

TEST(ReconstructionSteps, mergeJoinsOnlyNeighboursOfOneSpeaker) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
    // The segments arrive out of order and are still merged: the 0.05 s gap is within the 0.1 s
    // limit, giving 0 to 2 s with quality (1.0 · 0.95 + 0.0 · 1.0) / 1.95.
    const auto merged = reconstruction.mergeSegments({segment("S1", 1.05f, 2.0f, 1.0f), segment("S1", 0.0f, 1.0f, 0.0f)}, 0.1);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ((Shape{merged[0].speakerId, merged[0].startTimeSeconds, merged[0].endTimeSeconds, 0.0f}),
              (Shape{"S1", 0.0f, 2.0f, 0.0f}));
    EXPECT_NEAR(merged[0].qualityScore, 0.95f / 1.95f, 1e-6);  // weighted by length
    // An S2 segment between the two S1 segments keeps them apart, so nothing merges.
    EXPECT_EQ(reconstruction.mergeSegments({segment("S1", 0, 1), segment("S2", 0.5f, 0.8f), segment("S1", 1.05f, 2)}, 0.1)
                  .size(),
              3u);
    EXPECT_TRUE(reconstruction.mergeSegments({}, 0.1).empty());
}

TEST(ReconstructionSteps, overlapsAreCutAwayAndShortRemaindersDropped) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};  // minimum 1 s, exclusive
    // S2 overlaps S1 from 2 s to 3 s and is cut to start at 3 s. Its quality drops from 0.8 to
    // 0.6, which equals 0.8 scaled by the 3 of 4 seconds left.
    EXPECT_THAT(shapes(reconstruction.sanitize({segment("S2", 2, 6, 0.8f), segment("S1", 0, 3, 0.8f)})),
                ElementsAre(Shape{"S1", 0, 3, 0.8f}, Shape{"S2", 3, 6, 0.6f}));
    // After the cut S2 keeps only 3 to 3.5 s, and S3 lasts 0.5 s. Both are under the 1 s minimum,
    // so only S1 remains.
    EXPECT_THAT(shapes(reconstruction.sanitize({segment("S1", 0, 3), segment("S2", 2, 3.5f), segment("S3", 5, 5.5f)})),
                ElementsAre(Shape{"S1", 0, 3, 0.5f}));
}

TEST(ReconstructionSteps, speakerDatabaseHoldsMeanEmbeddings) {
    // S1's two embeddings average element by element to {2, 4}; S2's single one stays {5}.
    const auto database = OfflineReconstruction(OfflineDiarizerConfig())
                              .buildSpeakerDatabase({TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1),
                                                     TimedSpeakerSegment("S2", {5}, 0, 1, 1),
                                                     TimedSpeakerSegment("S1", {3, 5}, 1, 2, 1)});
    EXPECT_THAT(database.at("S1"), ElementsAre(2.0f, 4.0f));
    EXPECT_THAT(database.at("S2"), ElementsAre(5.0f));
}

}  // namespace
}  // namespace sonalith
