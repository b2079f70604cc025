#include "Sonalith/Diarizer/DiarizerTimeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sonalith {
namespace {

// One writer feeds chunks while readers walk speakers, segments, probabilities and snapshots and
// a third thread renames and moves speakers. Run under the thread sanitizer (scripts/tsan), any
// unguarded access or lock-order inversion fails the run; without it the test checks the end state.
TEST(DiarizerTimelineConcurrencyTest, readersAndWritersShareOneTimeline) {
    DiarizerTimelineConfig config = DiarizerTimelineConfig::defaultFor(4, 0.08f);
    config.maxStoredFrames = 64;
    DiarizerTimeline timeline(config);
    constexpr int chunks = 400;
    std::atomic<bool> done{false};

    std::thread writer([&] {
        for (int chunk = 0; chunk < chunks; ++chunk) {
            std::vector<float> finalized(6 * 4, 0.1f);
            for (int f = 0; f < 6; ++f) finalized[static_cast<std::size_t>(f * 4 + (chunk / 3) % 4)] = 0.9f;
            timeline.addPredictions(finalized, std::vector<float>(7 * 4, 0.7f));
        }
        timeline.finalize();
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            for (const auto& [slot, speaker] : timeline.speakers()) {
                (void)speaker->speechDuration();
                (void)speaker->lastSegment();
                (void)speaker->description();
            }
            (void)timeline.probability(1, timeline.numFinalizedFrames() - 1);
            (void)timeline.hasSegments();
            (void)timeline.takeSnapshot();
        }
    });
    std::thread namer([&] {
        int round = 0;
        while (!done) {
            timeline.upsertSpeaker("caller " + std::to_string(round % 4), round % 4);
            if (round % 7 == 0) {
                auto moved = std::make_shared<DiarizerSpeaker>(UUID::random(), 0);
                timeline.upsertSpeaker(moved, round % 4, true);
            }
            ++round;
        }
    });
    writer.join();
    reader.join();
    namer.join();

    EXPECT_EQ(timeline.numFinalizedFrames(), chunks * 6 + 7);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.finalizedPredictions().size(), 64u * 4);
}

}  // namespace
}  // namespace sonalith
