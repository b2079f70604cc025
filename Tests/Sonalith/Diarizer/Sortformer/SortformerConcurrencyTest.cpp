#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include "Sonalith/Diarizer/Sortformer/SortformerDiarizerTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sonalith {
namespace {

// One thread streams audio while another reads the diarizer and its timeline and a third takes
// snapshots of the state. Run under the thread sanitizer (scripts/tsan).
class SortformerConcurrencyTest : public sortformertest::SortformerDiarizerFixture {};

TEST_F(SortformerConcurrencyTest, streamingWhileOthersRead) {
    auto diarizer = readyDiarizer();
    const auto clip = sortformertest::threeSpeakerClip();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::size_t at = 0; at < clip.size(); at += 4000) {
            diarizer->process(std::span<const float>(clip).subspan(at, std::min<std::size_t>(4000, clip.size() - at)),
                              std::nullopt);
        }
        diarizer->finalizeSession();
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            const auto timeline = diarizer->timeline();
            for (const auto& [slot, speaker] : timeline->speakers()) (void)speaker->lastSegment();
            (void)diarizer->numFramesProcessed();
            (void)timeline->tentativePredictions();
        }
    });
    std::thread inspector([&] {
        while (!done) (void)diarizer->state().fifoLength;
    });
    writer.join();
    reader.join();
    inspector.join();
    EXPECT_EQ(diarizer->numFramesProcessed(), 73);
}

}  // namespace
}  // namespace sonalith
